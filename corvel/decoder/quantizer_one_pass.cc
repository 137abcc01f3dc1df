// One-pass colour quantization. The palette is fixed before any pixel is
// seen: every combination of evenly spaced levels of each component. Per
// pixel the work is one table look-up per component: color_index[c][v] is
// already multiplied by the stride of component c in the palette, so the
// sum of the look-ups is the palette index.
#include <array>

#include "core/common.h"
#include "decoder/quantizer_one_pass.h"

namespace corvel::detail {
namespace {

// D(1) = [0]; D(2n) = [[4D(n), 4D(n) + 3], [4D(n) + 2, 4D(n) + 1]].
constexpr std::array<std::array<uint8_t, 16>, 16> MakeDitherMatrix() {
  std::array<std::array<uint8_t, 16>, 16> m{};
  for (int n = 1; n < 16; n *= 2)
    for (int r = n - 1; r >= 0; --r)
      for (int c = n - 1; c >= 0; --c) {
        // The cell is read before it is overwritten, and the other three results land outside the
        // n by n corner still being read, so the matrix can grow in place. The 3 at [0][1] after
        // the first round becomes 12, 48 and then 192.
        const int v = 4 * m[r][c];
        m[r][c] = static_cast<uint8_t>(v);
        m[r][c + n] = static_cast<uint8_t>(v + 3);
        m[r + n][c] = static_cast<uint8_t>(v + 2);
        m[r + n][c + n] = static_cast<uint8_t>(v + 1);
      }
  return m;
}
constexpr auto kMatrix = MakeDitherMatrix();
static_assert(kMatrix[0][1] == 192 && kMatrix[0][8] == 3 && kMatrix[0][15] == 255);

using DitherTable = int[16][16];
constexpr int kIndexPadding = 255;  // each side, for ordered dithering

// The dither mode may differ from one pass to the next, so the ordered tables and error rows are
// made when first needed; null pointers and index_padded record what exists. pub stays first
// because State casts from it.
struct OnePassState {
  quantizer pub;
  uint8_t** palette;  // restored into the object at every pass start
  int palette_size;
  // With index_padded set, this points 255 bytes into the allocation, which makes negative
  // subscripts valid.
  uint8_t* color_index[kMaxQuantizeComponents];  // entry 0 of each table
  bool index_padded;
  int levels[kMaxQuantizeComponents];
  // Kept here rather than in MapOrdered, so the pattern continues when a pass delivers its rows
  // over several calls; odd_row does the same for error diffusion.
  int dither_row;
  DitherTable* dither_tables[kMaxQuantizeComponents];
  int16_t* fs_errors[kMaxQuantizeComponents];  // out_width + 2 each
  bool odd_row;
};

OnePassState* State(decompress_object* o) { return reinterpret_cast<OnePassState*>(o->color_quantize); }

// Sample value of level j of n (n >= 2).
int LevelValue(int j, int n) { return (j * 255 + (n - 1) / 2) / (n - 1); }
// Largest input value that maps to level j of n.
int LevelTop(int j, int n) { return ((2 * j + 1) * 255 + (n - 1)) / (2 * (n - 1)); }

// Levels per component within colors_wanted; returns their product.
int ChooseLevels(decompress_object* o, OnePassState* s) {
  const int n = o->out_color_count;
  const int wanted = o->colors_wanted;
  auto power = [n](long base) {
    long p = 1;
    for (int i = 0; i < n; ++i) p *= base;
    return p;
  };
  // Finds the largest equal level count that fits: three components and 256 colours give 6, as 216
  // fits and 343 does not.
  int r = 1;
  while (power(r + 1) <= wanted) ++r;
  // One level would make LevelValue and LevelTop divide by zero. r is 1 here, so the message
  // carries the smallest workable count, 8 for three components.
  if (r < 2) Error(o, kMsgQuantizeFewColors, static_cast<int>(power(r + 1)));
  int total = 1;
  for (int i = 0; i < n; ++i) {
    s->levels[i] = r;
    total *= r;
  }
  // The eye is most sensitive to green, then red, then blue.
  static constexpr int kRgbOrder[3] = {1, 0, 2};
  // Spends what is left one level at a time until a step no longer fits. From 6 x 6 x 6 = 216,
  // green grows to 7 for 252; red would need 294, so the result is 6, 7, 6.
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 0; i < n; ++i) {
      const int c = o->output_space == COLOR_RGB && n == 3 ? kRgbOrder[i] : i;
      // total is the product of the levels, so dividing first leaves no remainder.
      const long grown = static_cast<long>(total) / s->levels[c] * (s->levels[c] + 1);
      if (grown > wanted) break;
      ++s->levels[c];
      total = static_cast<int>(grown);
      changed = true;
    }
  }
  return total;
}

void BuildPalette(decompress_object* o, OnePassState* s, int total) {
  const int n = o->out_color_count;
  uint8_t** palette = o->memory->get_sample_rows(Common(o), LIFETIME_IMAGE, static_cast<uint32_t>(total),
                                                 static_cast<uint32_t>(n));
  int block = total;
  for (int c = 0; c < n; ++c) {
    const int levels = s->levels[c];
    // block is the palette stride of component c. Levels 6, 7, 6 give strides 42, 6 and 1, so the
    // colour with levels (1, 2, 3) is entry 42 + 12 + 3 = 57. BuildColorIndex must derive the same
    // strides.
    block /= levels;
    for (int j = 0; j < levels; ++j) {
      const uint8_t value = static_cast<uint8_t>(LevelValue(j, levels));
      // The same level returns once per block * levels entries: green level 2 fills 12 to 17, then
      // 54 to 59, and so on.
      for (int start = j * block; start < total; start += block * levels)
        for (int k = 0; k < block; ++k) palette[c][start + k] = value;
    }
  }
  s->palette = palette;
  s->palette_size = total;
}

// The index tables; with padding, sample values pushed out of 0..255 by an
// ordered-dither offset still find an entry.
void BuildColorIndex(decompress_object* o, OnePassState* s, bool padded) {
  const int n = o->out_color_count;
  const int pad = padded ? kIndexPadding : 0;
  const size_t size = 256 + 2 * static_cast<size_t>(pad);
  int block = s->palette_size;
  for (int c = 0; c < n; ++c) {
    const int levels = s->levels[c];
    block /= levels;
    uint8_t* index = AllocSmall<uint8_t>(o, LIFETIME_IMAGE, size) + pad;
    int j = 0;
    // With 6 levels the values are 51 apart and level 0 reaches up to (255 + 5) / 10 = 26, so
    // sample 27 moves on to level 1. The top of the last level is at least 255, which ends the
    // inner search in range.
    int top = LevelTop(0, levels);
    for (int v = 0; v < 256; ++v) {
      while (v > top) top = LevelTop(++j, levels);
      index[v] = static_cast<uint8_t>(j * block);
    }
    for (int k = 1; k <= pad; ++k) {
      index[-k] = index[0];
      index[255 + k] = index[255];
    }
    s->color_index[c] = index;
  }
  s->index_padded = padded;
}

void BuildDitherTables(decompress_object* o, OnePassState* s) {
  for (int c = 0; c < o->out_color_count; ++c) {
    const int levels = s->levels[c];
    DitherTable* table = nullptr;
    // Offsets depend on the level count alone, so with levels 6, 7, 6 the third component shares
    // the first one's table.
    for (int k = 0; k < c; ++k)
      if (s->levels[k] == levels) table = s->dither_tables[k];
    if (!table) {
      table = AllocSmall<DitherTable>(o, LIFETIME_IMAGE);
      // Keeps offsets within half the distance between levels: 6 levels give 65025 / 2560, so -25
      // to 25 against a spacing of 51. At 2 levels they reach 127 either way, still inside the
      // index padding.
      const int den = 512 * (levels - 1);
      for (int r = 0; r < 16; ++r)
        for (int col = 0; col < 16; ++col)
          (*table)[r][col] = (255 - 2 * kMatrix[r][col]) * 255 / den;  // rounds toward zero
    }
    s->dither_tables[c] = table;
  }
}

void AllocErrors(decompress_object* o, OnePassState* s) {
  for (int c = 0; c < o->out_color_count; ++c)
    s->fs_errors[c] = AllocLarge<int16_t>(o, LIFETIME_IMAGE, o->out_width + 2);
}

void MapPlain(decompress_object* o, uint8_t** in, uint8_t** out, int rows) {
  OnePassState* s = State(o);
  const int n = o->out_color_count;
  const uint32_t width = o->out_width;
  // Gives the same sums as the general loop below, with the three tables held in locals.
  if (n == 3) {
    const uint8_t* i0 = s->color_index[0];
    const uint8_t* i1 = s->color_index[1];
    const uint8_t* i2 = s->color_index[2];
    for (int r = 0; r < rows; ++r) {
      const uint8_t* p = in[r];
      uint8_t* q = out[r];
      for (uint32_t x = 0; x < width; ++x, p += 3)
        q[x] = static_cast<uint8_t>(i0[p[0]] + i1[p[1]] + i2[p[2]]);
    }
    return;
  }
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = in[r];
    uint8_t* q = out[r];
    for (uint32_t x = 0; x < width; ++x) {
      int index = 0;
      for (int c = 0; c < n; ++c) index += s->color_index[c][*p++];
      // The sum is at most palette_size - 1, and InitOnePassQuantizer limits the palette to 256
      // colours, so it fits a byte.
      q[x] = static_cast<uint8_t>(index);
    }
  }
}

void MapOrdered(decompress_object* o, uint8_t** in, uint8_t** out, int rows) {
  OnePassState* s = State(o);
  const int n = o->out_color_count;
  const uint32_t width = o->out_width;
  for (int r = 0; r < rows; ++r) {
    uint8_t* q = out[r];
    // Components are added to the row one after another, so it has to start at zero.
    std::memset(q, 0, width);
    for (int c = 0; c < n; ++c) {
      const uint8_t* p = in[r] + c;
      const uint8_t* index = s->color_index[c];
      const int* offsets = (*s->dither_tables[c])[s->dither_row];
      for (uint32_t x = 0; x < width; ++x, p += n)
        q[x] = static_cast<uint8_t>(q[x] + index[*p + offsets[x & 15]]);
    }
    s->dither_row = (s->dither_row + 1) & 15;
  }
}

// Errors are kept times 16. Rows run left to right and right to left in
// turn, so the error does not drift to one side.
void MapFloydSteinberg(decompress_object* o, uint8_t** in, uint8_t** out, int rows) {
  OnePassState* s = State(o);
  const int n = o->out_color_count;
  const uint32_t width = o->out_width;
  const uint8_t* limit = o->range_limit;
  for (int r = 0; r < rows; ++r) {
    uint8_t* q = out[r];
    std::memset(q, 0, width);
    for (int c = 0; c < n; ++c) {
      const uint8_t* p = in[r] + c;
      uint8_t* dst = q;
      int16_t* err = s->fs_errors[c];
      long dir = 1;
      if (s->odd_row) {
        // Right-to-left rows start at the last pixel. Pixel x owns error slot x + 1, so err begins
        // one slot outside the row at either end, and err[dir] is the current pixel's slot.
        p += static_cast<size_t>(width - 1) * static_cast<size_t>(n);
        dst += width - 1;
        err += width + 1;
        dir = -1;
      }
      const long step = dir * n;
      const uint8_t* index = s->color_index[c];
      const uint8_t* values = s->palette[c];
      int cur = 0, below = 0, below_prev = 0;
      for (uint32_t x = 0; x < width; ++x) {
        // Adds what the previous pixel passed on to what the row above left here, then rounds off
        // the factor 16: an error of 10 passes on 70, and (70 + 8) >> 4 is 4.
        cur = (cur + err[dir] + 8) >> 4;
        // The sum can leave 0..255, so it goes through the limit table before it indexes the
        // unpadded range.
        const int value = limit[*p + cur];
        const int code = index[value];
        *dst = static_cast<uint8_t>(*dst + code);
        // code is a level times its stride, which is itself an entry holding that level for this
        // component, so it can index the palette directly.
        const int e = value - values[code];
        // The error is split 7 ahead, 3 below the previous pixel, 5 straight below and 1 below the
        // next, 16 in total. The slot written is the previous pixel's, whose old value has already
        // been read, so one array serves both rows.
        err[0] = static_cast<int16_t>(below_prev + 3 * e);
        below_prev = below + 5 * e;
        below = e;
        cur = 7 * e;
        p += step;
        dst += dir;
        err += dir;
      }
      // The last pixel's slot still lacks its share, since the loop writes one pixel behind.
      err[0] = static_cast<int16_t>(below_prev);
    }
    s->odd_row = !s->odd_row;
  }
}

// Chooses the row mapper, so it must run before quantize_rows is called. The palette is fixed, so
// the histogram flag has no effect.
void BeginPass(decompress_object* o, uint8_t) {
  OnePassState* s = State(o);
  o->palette = s->palette;
  o->palette_size = s->palette_size;
  switch (o->dither) {
    case 0:
      s->pub.quantize_rows = MapPlain;
      break;
    case 1:
      s->pub.quantize_rows = MapOrdered;
      s->dither_row = 0;
      // The tables from creation may lack padding if the mode was different then; MapPlain and
      // MapFloydSteinberg work with either kind.
      if (!s->index_padded) BuildColorIndex(o, s, true);
      if (!s->dither_tables[0]) BuildDitherTables(o, s);
      break;
    case 2:
      s->pub.quantize_rows = MapFloydSteinberg;
      s->odd_row = false;
      if (!s->fs_errors[0]) AllocErrors(o, s);
      // Errors left by an earlier pass must not leak into the first row of this one.
      for (int c = 0; c < o->out_color_count; ++c)
        std::memset(s->fs_errors[c], 0, (o->out_width + 2) * sizeof(int16_t));
      break;
    default:
      Error(o, kMsgFeatureOmitted);
  }
}

void EndPass(decompress_object*) {}

// The levels are built into the index tables, so a replaced palette cannot be taken up and the
// request raises an error.
void NewPalette(decompress_object* o) { Error(o, kMsgBadQuantizeModeChange); }

}  // namespace

void InitOnePassQuantizer(decompress_object* o) {
  OnePassState* s = AllocSmall<OnePassState>(o, LIFETIME_IMAGE);
  *s = OnePassState{};
  o->color_quantize = &s->pub;
  s->pub.begin_pass = BeginPass;
  s->pub.end_pass = EndPass;
  s->pub.new_palette = NewPalette;
  if (o->out_color_count > kMaxQuantizeComponents) Error(o, kMsgQuantizeComponents, kMaxQuantizeComponents);
  if (o->colors_wanted > kMaxPaletteColors) Error(o, kMsgQuantizeManyColors, kMaxPaletteColors);
  // The order matters: levels and total shape the palette, and BuildColorIndex reads the
  // palette_size that BuildPalette stores.
  const int total = ChooseLevels(o, s);
  if (o->out_color_count == 3)
    Trace(o, 1, kMsgQuantizeFactors, total, s->levels[0], s->levels[1], s->levels[2]);
  else
    Trace(o, 1, kMsgQuantizeColors, total);
  BuildPalette(o, s, total);
  BuildColorIndex(o, s, o->dither == 1);
  if (o->dither == 2) AllocErrors(o, s);
}

}  // namespace corvel::detail
