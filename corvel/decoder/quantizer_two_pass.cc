// Two-pass colour quantization. The first (hidden) pass counts colours in a
// histogram of 32 x 64 x 32 cells (5 bits of red, 6 of green, 5 of blue);
// median cut then splits the colour space into as many boxes as colours are
// wanted, each box's colour being the mean of what fell into it. The second
// pass maps each pixel to the nearest palette colour. The histogram is then
// reused as the inverse-palette cache (cell value = entry + 1, 0 = not yet
// known), filled 4 x 8 x 4 cells at a time for the candidates that can be
// nearest anywhere in that box.
//
// Distances scale the axes by 2 (red), 3 (green) and 1 (blue) before
// squaring; cells are 8, 4 and 8 sample values wide.
#include <cstring>

#include "core/common.h"
#include "decoder/quantizer_two_pass.h"

namespace corvel::detail {
namespace {

constexpr int kRedCells = 32, kGreenCells = 64, kBlueCells = 32;
constexpr int kRedShift = 3, kGreenShift = 2, kBlueShift = 3;  // sample to cell
constexpr int kRedScale = 2, kGreenScale = 3, kBlueScale = 1;
// Scaled cell widths: the steps between neighbouring cell centres.
constexpr int kRedStep = (1 << kRedShift) * kRedScale;        // 16
constexpr int kGreenStep = (1 << kGreenShift) * kGreenScale;  // 12
constexpr int kBlueStep = (1 << kBlueShift) * kBlueScale;     // 8
// The inverse-palette cache is filled in update boxes of 4 x 8 x 4 cells
// (32 sample values along each axis).
constexpr int kBoxRed = 4, kBoxGreen = 8, kBoxBlue = 4;
constexpr int kBoxCells = kBoxRed * kBoxGreen * kBoxBlue;
constexpr int kBoxShift = 5;
constexpr size_t kPlaneBytes = kGreenCells * kBlueCells * sizeof(uint16_t);  // 4096

using Plane = uint16_t[kGreenCells][kBlueCells];

struct ColorBox {
  int min[3], max[3];  // cell indices per axis (red, green, blue)
  long volume;
  long color_count;  // non-empty cells
};

struct TwoPassState {
  quantizer pub;
  uint8_t** own_palette;  // 3 rows of colors_wanted, or null with only external palettes
  int colors_wanted;
  Plane* histogram[kRedCells];
  bool needs_clearing;
  int16_t* fs_errors;  // (out_width + 2) x 3
  bool odd_row;
  int* error_limit;  // indexed -255..255
  ColorBox* boxes;   // colors_wanted, for median cut
};

TwoPassState* State(decompress_object* o) { return reinterpret_cast<TwoPassState*>(o->color_quantize); }

uint16_t& Cell(TwoPassState* s, int r, int g, int b) { return (*s->histogram[r])[g][b]; }

void CountColors(decompress_object* o, uint8_t** in, uint8_t**, int rows) {
  TwoPassState* s = State(o);
  const uint32_t width = o->out_width;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = in[r];
    for (uint32_t x = 0; x < width; ++x, p += 3) {
      uint16_t& cell = Cell(s, p[0] >> kRedShift, p[1] >> kGreenShift, p[2] >> kBlueShift);
      if (cell != 0xFFFF) ++cell;  // saturates: a count only ranks boxes
    }
  }
}

// --- Median cut -------------------------------------------------------------

bool PlaneEmpty(TwoPassState* s, const ColorBox& b, int axis, int at) {
  int lo[3] = {b.min[0], b.min[1], b.min[2]};
  int hi[3] = {b.max[0], b.max[1], b.max[2]};
  lo[axis] = hi[axis] = at;
  for (int r = lo[0]; r <= hi[0]; ++r)
    for (int g = lo[1]; g <= hi[1]; ++g)
      for (int bl = lo[2]; bl <= hi[2]; ++bl)
        if (Cell(s, r, g, bl)) return false;
  return true;
}

// Moves the bounds inward past empty planes, then measures the box.
void ShrinkBox(TwoPassState* s, ColorBox* b) {
  for (int axis = 0; axis < 3; ++axis) {
    while (b->min[axis] < b->max[axis] && PlaneEmpty(s, *b, axis, b->min[axis])) ++b->min[axis];
    while (b->max[axis] > b->min[axis] && PlaneEmpty(s, *b, axis, b->max[axis])) --b->max[axis];
  }
  const long d0 = static_cast<long>(b->max[0] - b->min[0]) * kRedStep;
  const long d1 = static_cast<long>(b->max[1] - b->min[1]) * kGreenStep;
  const long d2 = static_cast<long>(b->max[2] - b->min[2]) * kBlueStep;
  b->volume = d0 * d0 + d1 * d1 + d2 * d2;
  long count = 0;
  for (int r = b->min[0]; r <= b->max[0]; ++r)
    for (int g = b->min[1]; g <= b->max[1]; ++g)
      for (int bl = b->min[2]; bl <= b->max[2]; ++bl) count += Cell(s, r, g, bl) != 0;
  b->color_count = count;
}

// First the most populous box (while at most half the boxes exist), then the
// largest; a box of volume 0 holds one cell and is never split.
ColorBox* BoxToSplit(ColorBox* boxes, int count, bool by_population) {
  ColorBox* best = nullptr;
  long best_value = 0;
  for (int i = 0; i < count; ++i) {
    const long value = by_population ? boxes[i].color_count : boxes[i].volume;
    if (value > best_value && boxes[i].volume > 0) {
      best = &boxes[i];
      best_value = value;
    }
  }
  return best;
}

int MedianCut(TwoPassState* s, ColorBox* boxes, int count, int wanted) {
  while (count < wanted) {
    ColorBox* b1 = BoxToSplit(boxes, count, count * 2 <= wanted);
    if (!b1) break;
    ColorBox* b2 = &boxes[count];
    *b2 = *b1;
    const long lengths[3] = {static_cast<long>(b1->max[0] - b1->min[0]) * kRedStep,
                             static_cast<long>(b1->max[1] - b1->min[1]) * kGreenStep,
                             static_cast<long>(b1->max[2] - b1->min[2]) * kBlueStep};
    int axis = 1;
    if (lengths[0] > lengths[axis]) axis = 0;
    if (lengths[2] > lengths[axis]) axis = 2;
    const int split = (b1->max[axis] + b1->min[axis]) / 2;
    b1->max[axis] = split;
    b2->min[axis] = split + 1;
    ShrinkBox(s, b1);
    ShrinkBox(s, b2);
    ++count;
  }
  return count;
}

// The count-weighted mean of the box's cell centres.
void BoxColor(TwoPassState* s, const ColorBox& b, uint8_t** palette, int entry) {
  uint64_t total = 0, sum[3] = {0, 0, 0};
  for (int r = b.min[0]; r <= b.max[0]; ++r)
    for (int g = b.min[1]; g <= b.max[1]; ++g)
      for (int bl = b.min[2]; bl <= b.max[2]; ++bl) {
        const uint64_t n = Cell(s, r, g, bl);
        if (!n) continue;
        total += n;
        sum[0] += n * static_cast<uint64_t>((r << kRedShift) + (1 << kRedShift) / 2);
        sum[1] += n * static_cast<uint64_t>((g << kGreenShift) + (1 << kGreenShift) / 2);
        sum[2] += n * static_cast<uint64_t>((bl << kBlueShift) + (1 << kBlueShift) / 2);
      }
  for (int c = 0; c < 3; ++c)
    palette[c][entry] = total ? static_cast<uint8_t>((sum[c] + total / 2) / total) : 0;
}

void ChoosePalette(decompress_object* o, TwoPassState* s) {
  ColorBox* boxes = s->boxes;
  boxes[0] = ColorBox{{0, 0, 0}, {kRedCells - 1, kGreenCells - 1, kBlueCells - 1}, 0, 0};
  ShrinkBox(s, &boxes[0]);
  const int count = MedianCut(s, boxes, 1, s->colors_wanted);
  for (int i = 0; i < count; ++i) BoxColor(s, boxes[i], s->own_palette, i);
  o->palette = s->own_palette;
  o->palette_size = count;
  Trace(o, 1, kMsgSelectedColors, count);
}

// --- Inverse-palette cache --------------------------------------------------

// Squared scaled distance from x to the nearer (`near`) or the farther end
// of lo..hi along one axis; 0 inside when near.
long AxisDistance(int x, int lo, int hi, int scale, bool near) {
  int d;
  if (x < lo)
    d = near ? lo - x : hi - x;
  else if (x > hi)
    d = near ? x - hi : x - lo;
  else if (near)
    d = 0;
  else
    d = x <= (lo + hi) / 2 ? hi - x : x - lo;
  const long scaled = static_cast<long>(d) * scale;
  return scaled * scaled;
}

// Fills the update box holding cell (r, g, b) with entry + 1 of the nearest
// palette colour of every cell.
void FillBox(decompress_object* o, TwoPassState* s, int r, int g, int b) {
  r &= ~(kBoxRed - 1);
  g &= ~(kBoxGreen - 1);
  b &= ~(kBoxBlue - 1);
  // Centres of the box's first and last cells, in sample values.
  const int lo[3] = {(r >> 2 << kBoxShift) + 4, (g >> 3 << kBoxShift) + 2, (b >> 2 << kBoxShift) + 4};
  const int hi[3] = {lo[0] + 24, lo[1] + 28, lo[2] + 24};
  static constexpr int kScale[3] = {kRedScale, kGreenScale, kBlueScale};
  uint8_t* const* palette = o->palette;
  const int colors = o->palette_size;

  // Candidates: entries whose nearest point of the box is no farther than
  // the best entry's farthest point.
  long min_distance[kMaxPaletteColors];
  long best_max = 0x7FFFFFFFL;
  for (int i = 0; i < colors; ++i) {
    long dmin = 0, dmax = 0;
    for (int c = 0; c < 3; ++c) {
      dmin += AxisDistance(palette[c][i], lo[c], hi[c], kScale[c], true);
      dmax += AxisDistance(palette[c][i], lo[c], hi[c], kScale[c], false);
    }
    min_distance[i] = dmin;
    if (dmax < best_max) best_max = dmax;
  }
  uint8_t candidates[kMaxPaletteColors];
  int count = 0;
  for (int i = 0; i < colors; ++i)
    if (min_distance[i] <= best_max) candidates[count++] = static_cast<uint8_t>(i);

  // Distances to every cell centre, stepped incrementally:
  // (d + step)^2 = d^2 + (2 d step + step^2).
  long best[kBoxCells];
  uint8_t nearest[kBoxCells];
  for (long& d : best) d = 0x7FFFFFFFL;
  for (int k = 0; k < count; ++k) {
    const int entry = candidates[k];
    long inc0 = static_cast<long>(lo[0] - palette[0][entry]) * kRedScale;
    long inc1 = static_cast<long>(lo[1] - palette[1][entry]) * kGreenScale;
    long inc2 = static_cast<long>(lo[2] - palette[2][entry]) * kBlueScale;
    long dist0 = inc0 * inc0 + inc1 * inc1 + inc2 * inc2;
    inc0 = inc0 * (2 * kRedStep) + kRedStep * kRedStep;
    inc1 = inc1 * (2 * kGreenStep) + kGreenStep * kGreenStep;
    inc2 = inc2 * (2 * kBlueStep) + kBlueStep * kBlueStep;
    int cell = 0;
    long xx0 = inc0;
    for (int i0 = 0; i0 < kBoxRed; ++i0) {
      long dist1 = dist0, xx1 = inc1;
      for (int i1 = 0; i1 < kBoxGreen; ++i1) {
        long dist2 = dist1, xx2 = inc2;
        for (int i2 = 0; i2 < kBoxBlue; ++i2, ++cell) {
          if (dist2 < best[cell]) {
            best[cell] = dist2;
            nearest[cell] = static_cast<uint8_t>(entry);
          }
          dist2 += xx2;
          xx2 += 2 * kBlueStep * kBlueStep;
        }
        dist1 += xx1;
        xx1 += 2 * kGreenStep * kGreenStep;
      }
      dist0 += xx0;
      xx0 += 2 * kRedStep * kRedStep;
    }
  }
  int cell = 0;
  for (int i0 = 0; i0 < kBoxRed; ++i0)
    for (int i1 = 0; i1 < kBoxGreen; ++i1)
      for (int i2 = 0; i2 < kBoxBlue; ++i2, ++cell)
        Cell(s, r + i0, g + i1, b + i2) = static_cast<uint16_t>(nearest[cell] + 1);
}

inline int Lookup(decompress_object* o, TwoPassState* s, int v0, int v1, int v2) {
  const int r = v0 >> kRedShift, g = v1 >> kGreenShift, b = v2 >> kBlueShift;
  uint16_t* cell = &Cell(s, r, g, b);
  if (*cell == 0) FillBox(o, s, r, g, b);
  return *cell - 1;
}

void MapPlain(decompress_object* o, uint8_t** in, uint8_t** out, int rows) {
  TwoPassState* s = State(o);
  const uint32_t width = o->out_width;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = in[r];
    uint8_t* q = out[r];
    for (uint32_t x = 0; x < width; ++x, p += 3) q[x] = static_cast<uint8_t>(Lookup(o, s, p[0], p[1], p[2]));
  }
}

// The three components together, errors times 16, rows alternating
// direction; each pixel's correction passes through the error limit, so a
// large error spreads without streaking.
void MapFloydSteinberg(decompress_object* o, uint8_t** in, uint8_t** out, int rows) {
  TwoPassState* s = State(o);
  const uint32_t width = o->out_width;
  const uint8_t* limit = o->range_limit;
  const int* error_limit = s->error_limit;
  const uint8_t* pal0 = o->palette[0];
  const uint8_t* pal1 = o->palette[1];
  const uint8_t* pal2 = o->palette[2];
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = in[r];
    uint8_t* q = out[r];
    int16_t* err = s->fs_errors;
    long dir = 1;
    if (s->odd_row) {
      p += static_cast<size_t>(width - 1) * 3;
      q += width - 1;
      err += static_cast<size_t>(width + 1) * 3;
      dir = -1;
    }
    s->odd_row = !s->odd_row;
    const long dir3 = dir * 3;
    int cur0 = 0, cur1 = 0, cur2 = 0;
    int below0 = 0, below1 = 0, below2 = 0;
    int prev0 = 0, prev1 = 0, prev2 = 0;
    for (uint32_t x = 0; x < width; ++x) {
      cur0 = error_limit[(cur0 + err[dir3 + 0] + 8) >> 4];
      cur1 = error_limit[(cur1 + err[dir3 + 1] + 8) >> 4];
      cur2 = error_limit[(cur2 + err[dir3 + 2] + 8) >> 4];
      cur0 = limit[cur0 + p[0]];
      cur1 = limit[cur1 + p[1]];
      cur2 = limit[cur2 + p[2]];
      const int code = Lookup(o, s, cur0, cur1, cur2);
      *q = static_cast<uint8_t>(code);
      cur0 -= pal0[code];
      cur1 -= pal1[code];
      cur2 -= pal2[code];
      err[0] = static_cast<int16_t>(prev0 + cur0 * 3);
      err[1] = static_cast<int16_t>(prev1 + cur1 * 3);
      err[2] = static_cast<int16_t>(prev2 + cur2 * 3);
      prev0 = below0 + cur0 * 5;
      prev1 = below1 + cur1 * 5;
      prev2 = below2 + cur2 * 5;
      below0 = cur0;
      below1 = cur1;
      below2 = cur2;
      cur0 *= 7;
      cur1 *= 7;
      cur2 *= 7;
      p += dir3;
      q += dir;
      err += dir3;
    }
    err[0] = static_cast<int16_t>(prev0);
    err[1] = static_cast<int16_t>(prev1);
    err[2] = static_cast<int16_t>(prev2);
  }
}

// Small corrections pass whole, middling ones at half slope, and none
// beyond 32: a wrong palette colour then leaves no long streak.
void BuildErrorLimit(decompress_object* o, TwoPassState* s) {
  int* table = AllocSmall<int>(o, LIFETIME_IMAGE, 2 * 255 + 1) + 255;
  for (int in = 0; in <= 255; ++in) {
    // 0..15 unchanged; 16..47 map to 16, 16, 17, 17, ... 31, 31; then 32.
    const int out = in < 16 ? in : in < 48 ? 16 + (in - 16) / 2 : 32;
    table[in] = out;
    table[-in] = -out;
  }
  s->error_limit = table;
}

void AllocErrors(decompress_object* o, TwoPassState* s) {
  if (!s->fs_errors) s->fs_errors = AllocLarge<int16_t>(o, LIFETIME_IMAGE, (size_t{o->out_width} + 2) * 3);
}

void EndHistogramPass(decompress_object* o) {
  TwoPassState* s = State(o);
  ChoosePalette(o, s);
  s->needs_clearing = true;  // the histogram becomes the cache of the new palette
}

void EndMappingPass(decompress_object*) {}

void BeginPass(decompress_object* o, uint8_t is_histogram_pass) {
  TwoPassState* s = State(o);
  if (o->dither != 0) o->dither = 2;
  if (is_histogram_pass) {
    s->pub.quantize_rows = CountColors;
    s->pub.end_pass = EndHistogramPass;
    s->needs_clearing = true;
  } else {
    s->pub.quantize_rows = o->dither == 2 ? MapFloydSteinberg : MapPlain;
    s->pub.end_pass = EndMappingPass;
    if (o->palette_size < 1) Error(o, kMsgQuantizeFewColors, 1);
    if (o->palette_size > kMaxPaletteColors) Error(o, kMsgQuantizeManyColors, kMaxPaletteColors);
    if (o->dither == 2) {
      AllocErrors(o, s);
      std::memset(s->fs_errors, 0, (size_t{o->out_width} + 2) * 3 * sizeof(int16_t));
      if (!s->error_limit) BuildErrorLimit(o, s);
      s->odd_row = false;
    }
  }
  if (s->needs_clearing) {
    for (Plane* plane : s->histogram) std::memset(plane, 0, kPlaneBytes);
    s->needs_clearing = false;
  }
}

void NewPalette(decompress_object* o) { State(o)->needs_clearing = true; }

}  // namespace

void InitTwoPassQuantizer(decompress_object* o) {
  TwoPassState* s = AllocSmall<TwoPassState>(o, LIFETIME_IMAGE);
  *s = TwoPassState{};
  o->color_quantize = &s->pub;
  s->pub.begin_pass = BeginPass;
  s->pub.end_pass = EndMappingPass;
  s->pub.new_palette = NewPalette;
  if (o->out_color_count != 3) Error(o, kMsgNotImplemented);
  for (Plane*& plane : s->histogram) plane = AllocLarge<Plane>(o, LIFETIME_IMAGE);
  s->needs_clearing = true;
  if (o->enable_two_pass) {
    if (o->colors_wanted < 8) Error(o, kMsgQuantizeFewColors, 8);
    if (o->colors_wanted > kMaxPaletteColors) Error(o, kMsgQuantizeManyColors, kMaxPaletteColors);
    s->colors_wanted = o->colors_wanted;
    s->own_palette = o->memory->get_sample_rows(Common(o), LIFETIME_IMAGE, static_cast<uint32_t>(s->colors_wanted), 3);
    s->boxes = AllocSmall<ColorBox>(o, LIFETIME_IMAGE, static_cast<size_t>(s->colors_wanted));
  }
  if (o->dither != 0) o->dither = 2;
  if (o->dither == 2) {
    AllocErrors(o, s);
    BuildErrorLimit(o, s);
  }
}

}  // namespace corvel::detail
