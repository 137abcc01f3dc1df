// Colour quantization: palettes of levels and by median cut, the mapping
// with and without dithering, caller palettes, buffered-image passes that
// change palette or quantizer, and the set-up errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "corvel.h"
#include "encoder_test_util.h"
#include "test_support.h"

namespace {

using corvel_test::CorpusPath;
using corvel_test::ReadFile;
using corvel_test::TestDecoder;
using Rgb = std::array<uint8_t, 3>;

// The defaults ask for an undithered two-pass decode to 256 colours, so a test sets just the
// fields it is about. The palette pointer is borrowed: the vector must outlive the Decode call
// that uses it.
struct Settings {
  bool quantize = true;
  int colors = 256;
  int dither = 0;
  bool two_pass = true;
  int space = -1;                          // output colour space, -1: default
  const std::vector<Rgb>* palette = nullptr;  // the caller's
  int palette_size = -1;                   // -1: the palette's own size
  bool raw = false;
};

// Filled stage by stage by Decode. When fatal is not zero, the stages after the failure did not
// run and their fields keep these defaults, so check fatal before reading the rest.
struct Result {
  int fatal = 0;
  std::string fatal_text;
  uint32_t width = 0, height = 0;
  int channels = 0;  // out_color_count
  int palette_size = 0;
  bool caller_palette_kept = false;  // the object still points at the caller's palette
  std::vector<uint8_t> palette;      // entry-major: entry i at [i * channels]
  std::vector<uint8_t> indices;      // one a pixel (samples when not quantizing)
  std::vector<uint8_t> pixels;       // expanded through the palette
  std::vector<std::string> traces;
  // Read back from the object after decoding, because set-up may replace the dither mode that was
  // asked for.
  int dither_after = 0;
};

// Copies the object's palette into the result and expands the indices.
void TakePalette(const decompress_object& d, Result* r) {
  // Needs r->channels and r->indices set beforehand, so it is called after the rows are read, and
  // before the pass or the decode is finished. The object stores its palette by component,
  // d.palette[c][i], and the copy turns that round: with three channels, component 1 of entry 2
  // lands at 2 * 3 + 1 = 7.
  r->palette_size = d.palette_size;
  r->palette.resize(static_cast<size_t>(d.palette_size) * static_cast<size_t>(r->channels));
  for (int i = 0; i < d.palette_size; ++i)
    for (int c = 0; c < r->channels; ++c) r->palette[static_cast<size_t>(i * r->channels + c)] = d.palette[c][i];
  r->pixels.resize(r->indices.size() * static_cast<size_t>(r->channels));
  for (size_t p = 0; p < r->indices.size(); ++p)
    for (int c = 0; c < r->channels; ++c)
      r->pixels[p * static_cast<size_t>(r->channels) + static_cast<size_t>(c)] =
          r->palette[static_cast<size_t>(r->indices[p]) * static_cast<size_t>(r->channels) + static_cast<size_t>(c)];
}

// Palette rows for the library, kept alive by the caller.
struct PaletteRows {
  // One plane a component, back to back: for 20 colours the rows start at samples 0, 20 and 40.
  // The rows point into this vector, so it must not be resized, and a copied PaletteRows would
  // still point into the one it was copied from.
  std::vector<uint8_t> samples;
  std::array<uint8_t*, 3> rows{};
  explicit PaletteRows(const std::vector<Rgb>& colors) : samples(colors.size() * 3) {
    for (int c = 0; c < 3; ++c) rows[c] = samples.data() + c * colors.size();
    for (size_t i = 0; i < colors.size(); ++i)
      for (int c = 0; c < 3; ++c) rows[c][i] = colors[i][c];
  }
};

// Reads every row of the current output pass into *out (one sample a pixel
// when quantizing).
void ReadRows(decompress_object* d, std::vector<uint8_t>* out, std::vector<uint8_t*>* rows) {
  // Sizes and zeroes the buffer and points one row pointer at each line; the samples arrive when
  // the caller then loops over jpeg_read_scanlines. Call it after the output pass has started,
  // when the output dimensions are set. For 256 pixels of 3 samples the stride is 768 and row 2
  // starts at 1536. The pointers are rebuilt on each call because assign may move the buffer.
  const size_t stride = static_cast<size_t>(d->out_width) * static_cast<size_t>(d->out_samples);
  out->assign(stride * d->out_height, 0);
  rows->resize(d->out_height);
  for (uint32_t y = 0; y < d->out_height; ++y) (*rows)[y] = out->data() + stride * y;
}

// Runs one whole decode. Each library stage goes through TestDecoder, which yields 0 or the fatal
// error's code, and a stage runs only if those before it succeeded, so the code returned is that
// of the first failure.
Result Decode(const std::vector<uint8_t>& jpeg, const Settings& s) {
  Result r;
  TestDecoder t;
  // Declared at function level because the object keeps pointing at these rows until decoding is
  // over. Without a caller palette it is built empty and its rows are not handed on.
  PaletteRows caller(s.palette ? *s.palette : std::vector<Rgb>{});
  std::vector<uint8_t*> rows;
  r.fatal = t.ReadHeader(jpeg);
  decompress_object* d = &t.d;
  if (!r.fatal) {
    // The settings go in between reading the header and jpeg_start_decompress, which acts on them.
    d->quantize = s.quantize;
    d->colors_wanted = s.colors;
    d->dither = s.dither;
    d->two_pass = s.two_pass;
    d->raw_output = s.raw;
    // A negative space leaves the output space as it stood after the header was read.
    if (s.space >= 0) d->output_space = s.space;
    if (s.palette) {
      // An explicit size wins over the vector's own, and 0 counts as explicit. That lets a case
      // offer an empty palette while the rows still point at real colours.
      d->palette = caller.rows.data();
      d->palette_size = s.palette_size >= 0 ? s.palette_size : static_cast<int>(s.palette->size());
    }
    r.fatal = t.Run([&] { jpeg_start_decompress(d); });
  }
  if (!r.fatal) {
    r.width = d->out_width;
    r.height = d->out_height;
    r.channels = d->out_color_count;
    ReadRows(d, &r.indices, &rows);
    // Each call offers up to five rows and the next resumes at rows_read, so a call may deliver
    // fewer than five without leaving a gap.
    r.fatal = t.Run([&] {
      while (d->rows_read < d->out_height) jpeg_read_scanlines(d, rows.data() + d->rows_read, 5);
    });
  }
  // Done before jpeg_finish_decompress, while the object's palette is still in use. The kept flag
  // compares the pointer, not the contents, so an equal copy made by the library would not count.
  if (!r.fatal && s.quantize) {
    r.caller_palette_kept = s.palette && d->palette == caller.rows.data();
    r.dither_after = d->dither;
    TakePalette(*d, &r);
  }
  if (!r.fatal) r.fatal = t.Run([&] { jpeg_finish_decompress(d); });
  // Without quantizing, the buffer already holds full colour samples and there is no palette to
  // expand.
  if (!s.quantize) r.pixels = r.indices;
  r.fatal_text = t.errors.fatal_text;
  r.traces = t.texts;
  return r;
}

// The reference that quantized results are measured against: the same file with quantizing off.
// Pass the same space as the quantized decode, or the samples do not correspond one to one. A
// failure is recorded but does not stop the calling test.
std::vector<uint8_t> Plain(const std::vector<uint8_t>& jpeg, int space = -1) {
  Settings s;
  s.quantize = false;
  s.space = space;
  Result r = Decode(jpeg, s);
  EXPECT_EQ(r.fatal, 0) << r.fatal_text;
  return r.pixels;
}

// Peak signal-to-noise ratio in decibels over all samples; higher is closer. A mean squared error
// of 1 gives 10 * log10(65025), about 48.1. Buffers of different length fail the expectation and
// are compared over their common part.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double se = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  // Identical buffers would divide by zero below, so they score a fixed 99.
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// The whole message must match; a trace that merely contains the text is not found.
bool HasTrace(const Result& r, const std::string& text) {
  return std::find(r.traces.begin(), r.traces.end(), text) != r.traces.end();
}

// Every index names a palette entry, there are no more entries than wanted,
// and no entry repeats (neither quantizer can make two equal ones).
void ExpectSanePalette(const Result& r, int wanted) {
  // ASSERT leaves this helper, not the test that called it, so the caller goes on to its own
  // checks after a failed decode.
  ASSERT_EQ(r.fatal, 0) << r.fatal_text;
  EXPECT_GE(r.palette_size, 1);
  EXPECT_LE(r.palette_size, wanted);
  // Checking the largest index is enough to bound them all.
  const uint8_t top = *std::max_element(r.indices.begin(), r.indices.end());
  EXPECT_LT(top, r.palette_size);
  std::set<uint32_t> entries;
  for (int i = 0; i < r.palette_size; ++i) {
    // Packs an entry into one number, eight bits a component: (1, 2, 3) becomes 0x010203. Four
    // components, as in CMYK, just fill the 32 bits.
    uint32_t key = 0;
    for (int c = 0; c < r.channels; ++c) key = key << 8 | r.palette[static_cast<size_t>(i * r.channels + c)];
    entries.insert(key);
  }
  EXPECT_EQ(entries.size(), static_cast<size_t>(r.palette_size)) << "duplicate palette entries";
}

// The entry nearest to the centre of the histogram cell of (R, G, B), by the
// quantizer's weighted distance; the lower index wins ties.
int NearestToCell(const std::vector<uint8_t>& palette, int size, const uint8_t* rgb) {
  // Cells are 8 x 4 x 8 wide in R, G and B. The pixel (100, 101, 102) falls in the cell centred at
  // (100, 102, 100), and every pixel of that cell gets the same answer, even where another entry
  // is nearer to the pixel itself.
  const int centre[3] = {(rgb[0] >> 3) * 8 + 4, (rgb[1] >> 2) * 4 + 2, (rgb[2] >> 3) * 8 + 4};
  const int weight[3] = {2, 3, 1};
  long best = -1;
  int nearest = 0;
  for (int i = 0; i < size; ++i) {
    long d = 0;
    for (int c = 0; c < 3; ++c) {
      // The weight is applied before squaring, so a difference of 10 adds 900 in green, 400 in red
      // and 100 in blue.
      const long diff = static_cast<long>(centre[c] - palette[static_cast<size_t>(i * 3 + c)]) * weight[c];
      d += diff * diff;
    }
    // The strict comparison keeps the earlier entry on a tie, and the negative start makes the
    // first entry win outright.
    if (best < 0 || d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

// How many pixels do not take the entry nearest to their cell.
size_t CountNotNearest(const Result& r, const std::vector<uint8_t>& plain) {
  // Needs three-component output, with plain holding the same image unquantized. It is meaningful
  // only without dithering, since dithering picks entries other than the nearest on purpose.
  size_t wrong = 0;
  for (size_t p = 0; p < r.indices.size(); ++p)
    wrong += r.indices[p] != NearestToCell(r.palette, r.palette_size, &plain[p * 3]);
  return wrong;
}

// A fixed linear congruential sequence, so a seed gives the same colours on every run and a longer
// list begins with the shorter one of the same seed. Repeats are dropped, which ExpectSanePalette
// relies on when such a list serves as the palette.
std::vector<Rgb> SomeColors(size_t n, unsigned seed) {
  std::vector<Rgb> colors;
  unsigned x = seed;
  while (colors.size() < n) {
    x = x * 1103515245u + 12345u;
    // Takes the upper bytes, because the low bits of such a generator repeat after short periods.
    Rgb c = {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8)};
    if (std::find(colors.begin(), colors.end(), c) == colors.end()) colors.push_back(c);
  }
  return colors;
}

// --- One-pass palettes of levels --------------------------------------------

struct LevelCase {
  const char* name;
  const char* file;
  int space;
  // The number asked for. The size below may be smaller, because a palette of levels holds the
  // product of the level counts of its components.
  int colors;
  int size;  // palette entries
  const char* trace;
};

class QuantizeLevels : public ::testing::TestWithParam<LevelCase> {};

// Recovers each component's levels from the palette itself, then checks every expanded sample
// against the unquantized decode in the same colour space.
TEST_P(QuantizeLevels, PaletteAndPlainMapping) {
  const LevelCase& c = GetParam();
  const std::vector<uint8_t> jpeg = ReadFile(CorpusPath(c.file));
  Settings s;
  s.two_pass = false;
  s.colors = c.colors;
  s.space = c.space;
  const Result r = Decode(jpeg, s);
  ExpectSanePalette(r, c.colors);
  EXPECT_EQ(r.palette_size, c.size);
  EXPECT_TRUE(HasTrace(r, c.trace)) << c.trace;
  // Without dithering every sample goes to the level nearest to it (a level
  // spacing of 255 / (n - 1) puts every value within half of it).
  const std::vector<uint8_t> plain = Plain(jpeg, c.space);
  ASSERT_EQ(plain.size(), r.pixels.size());
  // The palette is a grid, so the distinct values in one component are its levels: for 252 entries
  // the three sets hold 6, 7 and 6 values.
  std::vector<std::set<int>> levels(static_cast<size_t>(r.channels));
  for (int i = 0; i < r.palette_size; ++i)
    for (int ch = 0; ch < r.channels; ++ch) levels[static_cast<size_t>(ch)].insert(r.palette[static_cast<size_t>(i * r.channels + ch)]);
  for (size_t k = 0; k < plain.size(); ++k) {
    const std::set<int>& l = levels[k % static_cast<size_t>(r.channels)];
    // Half the level spacing, 255 / (2 * (n - 1)), rounded up: 6 levels give 25.5, so 26, and 2
    // levels give 127.5, so 128. Every component must have at least two levels, or this divides by
    // zero.
    const int half = (255 + 2 * (static_cast<int>(l.size()) - 1) - 1) / (2 * (static_cast<int>(l.size()) - 1));
    ASSERT_LE(std::abs(plain[k] - r.pixels[k]), half) << "sample " << k;
  }
  if (c.space == COLOR_GRAY && c.colors == 2) {
    // Levels 0 and 255; up to 128 goes down, from 129 up.
    for (size_t k = 0; k < plain.size(); ++k) ASSERT_EQ(r.indices[k], plain[k] >= 129 ? 1 : 0) << plain[k];
  }
}

// The sizes follow from the products. For RGB, 6*7*6 = 252 fits in 256 while 7*7*6 = 294 does not;
// for CMYK, 3 levels of 4 components make 81, and 4 levels would make 256, over the 100 allowed.
// The two 16-colour cases differ in which component gets the extra levels: green in RGB, the first
// in YCC. Only the three-component cases expect the factors in the trace.
INSTANTIATE_TEST_SUITE_P(
    All, QuantizeLevels,
    ::testing::Values(
        LevelCase{"rgb_256", "ff_mandel256_444_q8_opt.jpg", COLOR_RGB, 256, 252, "Quantizing to 252 = 6*7*6 colors"},
        LevelCase{"rgb_16", "ff_testsrc256_420_q2_opt.jpg", COLOR_RGB, 16, 16, "Quantizing to 16 = 2*4*2 colors"},
        LevelCase{"ycc_16", "ff_testsrc256_420_q2_opt.jpg", COLOR_YCC, 16, 16, "Quantizing to 16 = 4*2*2 colors"},
        LevelCase{"gray_2", "xf_mandel256_gray_seq.jpg", COLOR_GRAY, 2, 2, "Quantizing to 2 colors"},
        LevelCase{"gray_200", "ff_testsrc256_420_q2_opt.jpg", COLOR_GRAY, 200, 200, "Quantizing to 200 colors"},
        LevelCase{"cmyk_100", "xf_blobs96_adobe_cmyk.jpg", -1, 100, 81, "Quantizing to 81 colors"}),
    [](const auto& param) { return std::string(param.param.name); });

// --- Every mode on corpus images --------------------------------------------

struct ModeCase {
  const char* name;
  bool two_pass;
  // 0 is none, 1 ordered and 2 error diffusion (Floyd-Steinberg), as the case names say.
  int dither;
  int colors;
};

class QuantizeModes : public ::testing::TestWithParam<ModeCase> {};

// Runs one mode over colour, grey and CMYK files. The palette rules are checked for all of them,
// the histogram quantizer's own marks only for three-component output.
TEST_P(QuantizeModes, IndicesWithinPalette) {
  const ModeCase& m = GetParam();
  for (const char* file : {"ff_mandel256_444_q8_opt.jpg", "prog_testsrc256_420_simple.jpg", "ff_smpte160_422_q6_def.jpg",
                           "xf_mandel256_gray_seq.jpg", "xf_blobs96_adobe_cmyk.jpg"}) {
    SCOPED_TRACE(file);
    if (std::string(file).find("cmyk") != std::string::npos && m.colors < 16) continue;  // 2 levels of 4: 16
    const std::vector<uint8_t> jpeg = ReadFile(CorpusPath(file));
    Settings s;
    s.two_pass = m.two_pass;
    s.dither = m.dither;
    s.colors = m.colors;
    const Result r = Decode(jpeg, s);
    ExpectSanePalette(r, m.colors);
    // Two levels in each of three components already make 8 entries, so a request for 8 or more
    // must not yield fewer.
    if (r.channels == 3 && m.colors >= 8) {
      EXPECT_GE(r.palette_size, 8);
    }
    if (m.two_pass && r.channels == 3) {
      // Ordered dithering is not offered by the histogram quantizer.
      EXPECT_EQ(r.dither_after, m.dither ? 2 : 0);
      EXPECT_TRUE(HasTrace(r, "Selected " + std::to_string(r.palette_size) + " colors for quantization"));
      // With dithering the carried error shifts a pixel before its entry is chosen, so nearest
      // mapping can be demanded only without it.
      if (m.dither == 0) {
        EXPECT_EQ(CountNotNearest(r, Plain(jpeg)), 0u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, QuantizeModes,
                         ::testing::Values(ModeCase{"one_pass_none_8", false, 0, 8},
                                           ModeCase{"one_pass_ordered_64", false, 1, 64},
                                           ModeCase{"one_pass_fs_256", false, 2, 256},
                                           ModeCase{"two_pass_none_8", true, 0, 8},
                                           ModeCase{"two_pass_none_256", true, 0, 256},
                                           ModeCase{"two_pass_ordered_32", true, 1, 32},
                                           ModeCase{"two_pass_fs_256", true, 2, 256}),
                         [](const auto& param) { return std::string(param.param.name); });

// The settings keep two_pass on, so both decodes use the histogram quantizer. Equal indices show
// that the ordered request gave the very same output as error diffusion, not just a changed field.
TEST(QuantizeModes, OrderedTwoPassIsFloydSteinberg) {
  const std::vector<uint8_t> jpeg = ReadFile(CorpusPath("ff_mandel256_444_q8_opt.jpg"));
  Settings s;
  s.dither = 1;
  const Result ordered = Decode(jpeg, s);
  s.dither = 2;
  const Result fs = Decode(jpeg, s);
  ASSERT_EQ(ordered.fatal, 0);
  EXPECT_EQ(ordered.indices, fs.indices);
}

// --- Quality ----------------------------------------------------------------

TEST(QuantizeQuality, RisesWithColorsAndTwoPassBeatsOnePass) {
  // For each file and dither mode, scores both quantizers at three palette sizes against the same
  // unquantized decode. Slots k of one and two belong to counts[k].
  for (const char* file : {"ff_mandel256_444_q8_opt.jpg", "prog_testsrc256_420_simple.jpg", "ff_smpte160_422_q6_def.jpg",
                           "stb_cell200_q50.jpg", "ff_testsrc160_420_q12_def.jpg"}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> jpeg = ReadFile(CorpusPath(file));
    const std::vector<uint8_t> plain = Plain(jpeg);
    for (int dither : {0, 2}) {
      SCOPED_TRACE(dither);
      double one[3], two[3];
      const int counts[3] = {16, 64, 256};
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(counts[k]);
        Settings s;
        s.dither = dither;
        s.colors = counts[k];
        s.two_pass = false;
        one[k] = Psnr(plain, Decode(jpeg, s).pixels);
        s.two_pass = true;
        two[k] = Psnr(plain, Decode(jpeg, s).pixels);
        // Must hold at every size: entries chosen from the image's own colours should fit it
        // better than a fixed grid.
        EXPECT_GT(two[k], one[k]);
      }
      // Dithering trades squared error for the look of flat areas, so only
      // the ends are compared with it; an image of few colours may need no
      // more than 64.
      EXPECT_GT(one[2], one[0]);
      EXPECT_GT(two[2], two[0]);
      if (dither == 0) {
        EXPECT_GT(one[1], one[0]);
        EXPECT_GT(two[1], two[0]);
        EXPECT_GE(one[2], one[1]);
        EXPECT_GE(two[2], two[1]);
      }
    }
  }
}

// A smooth colour gradient: error diffusion keeps the mean colour of every
// 16 x 16 region close, where plain mapping shifts whole bands to one level.
TEST(QuantizeQuality, ErrorDiffusionKeepsRegionMeans) {
  corvel_test::Job job;
  job.image.width = 256;
  job.image.height = 128;
  job.image.pixels.resize(256 * 128 * 3);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 256; ++x) {
      uint8_t* p = job.image.Row(y) + x * 3;
      // Red runs from 0 to 255 across, green from 0 to 254 down and blue from 64 to 191 along the
      // diagonal, so no sample wraps when cast to a byte.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y * 2);
      p[2] = static_cast<uint8_t>(64 + (x + y) / 3);
    }
  job.configure = [](compress_object* c) {
    jpeg_set_quality(c, 95, 1);
    // With the first component also sampled 1 x 1, chroma is kept at full resolution and the
    // gradient stays smooth.
    c->components[0].h_factor = c->components[0].v_factor = 1;
  };
  std::vector<uint8_t> jpeg;
  ASSERT_EQ(corvel_test::Compress(job, &jpeg), 0);
  const std::vector<uint8_t> plain = Plain(jpeg);
  // Mean absolute difference between region means, over 8 * 16 regions in 3 components, 384 in
  // all. The sums are signed, so errors in opposite directions cancel within a region: a mid grey
  // drawn as equal parts of a darker and a lighter level scores near 0, though each pixel is far
  // off. The argument must have the gradient's size, as the width of 256 is fixed here.
  auto region_error = [&](const std::vector<uint8_t>& q) {
    double total = 0;
    int regions = 0;
    for (int ry = 0; ry < 128; ry += 16)
      for (int rx = 0; rx < 256; rx += 16)
        for (int c = 0; c < 3; ++c) {
          long a = 0, b = 0;
          for (int y = ry; y < ry + 16; ++y)
            for (int x = rx; x < rx + 16; ++x) {
              a += plain[static_cast<size_t>((y * 256 + x) * 3 + c)];
              b += q[static_cast<size_t>((y * 256 + x) * 3 + c)];
            }
          // 256 is the number of pixels in a 16 x 16 region here, not the image width.
          total += std::abs(static_cast<double>(a - b)) / 256.0;
          ++regions;
        }
    return total / regions;
  };
  for (bool two_pass : {false, true}) {
    SCOPED_TRACE(two_pass);
    Settings s;
    s.two_pass = two_pass;
    // 27 allows a grid of three levels in each component.
    s.colors = two_pass ? 16 : 27;
    s.dither = 0;
    const double plain_error = region_error(Decode(jpeg, s).pixels);
    s.dither = 2;
    const double fs_error = region_error(Decode(jpeg, s).pixels);
    // Error diffusion has to at least halve the region error, so a marginal gain does not pass.
    EXPECT_LT(fs_error * 2, plain_error) << fs_error << " vs " << plain_error;
    // Ordered dithering is tried with the one-pass quantizer alone, since the two-pass one turns
    // it into error diffusion.
    if (!two_pass) {
      s.dither = 1;
      EXPECT_LT(region_error(Decode(jpeg, s).pixels) * 2, plain_error);
    }
  }
}

// --- Few colours map back exactly -------------------------------------------

// Flat 8 x 8 blocks of the given colours, coded as RGB at quality 100, so
// that every block decodes to exactly its colour.
std::vector<uint8_t> FlatBlocks(const std::vector<Rgb>& colors, int blocks_wide, int blocks_high) {
  // Blocks line up with the 8 x 8 transform, so each holds a constant and only its DC coefficient
  // is not zero. Quality 100 makes the quantizer steps 1, and staying in RGB avoids the rounding
  // of a colour conversion.
  corvel_test::Job job;
  job.image.width = blocks_wide * 8;
  job.image.height = blocks_high * 8;
  job.image.pixels.resize(static_cast<size_t>(job.image.width * job.image.height * 3));
  for (int y = 0; y < job.image.height; ++y)
    for (int x = 0; x < job.image.width; ++x) {
      // The colours are dealt out block by block along the rows and start again when used up. The
      // list must not be empty, and it needs no more colours than there are blocks for all to
      // appear: 20 x 10 blocks show each of 200 colours once and each of 5 colours 40 times.
      const Rgb& c = colors[static_cast<size_t>((y / 8 * blocks_wide + x / 8)) % colors.size()];
      std::copy(c.begin(), c.end(), job.image.Row(y) + x * 3);
    }
  job.configure = [](compress_object* c) {
    jpeg_set_colorspace(c, COLOR_RGB);
    jpeg_set_quality(c, 100, 1);
  };
  std::vector<uint8_t> jpeg;
  EXPECT_EQ(corvel_test::Compress(job, &jpeg), 0);
  return jpeg;
}

TEST(QuantizeExact, FewColorsMapBackExactly) {
  for (size_t count : {5u, 200u}) {
    SCOPED_TRACE(count);
    // Colours at the centres of distinct histogram cells (8, 4, 8 wide).
    std::vector<Rgb> colors;
    // Moving colours to cell centres can make two of them equal, so four times as many candidates
    // are drawn and the first distinct ones are kept.
    for (const Rgb& c : SomeColors(4 * count, static_cast<unsigned>(count))) {
      // Clears the bits below the cell size and sets the middle one: 103 becomes 100 in red or
      // blue and 102 in green. A colour at its cell's centre is at distance 0 from its own entry.
      const Rgb centre = {static_cast<uint8_t>((c[0] & ~7) | 4), static_cast<uint8_t>((c[1] & ~3) | 2),
                          static_cast<uint8_t>((c[2] & ~7) | 4)};
      if (colors.size() < count && std::find(colors.begin(), colors.end(), centre) == colors.end())
        colors.push_back(centre);
    }
    ASSERT_EQ(colors.size(), count);
    const std::vector<uint8_t> jpeg = FlatBlocks(colors, 20, 10);
    const std::vector<uint8_t> plain = Plain(jpeg);
    std::set<Rgb> decoded;
    for (size_t p = 0; p < plain.size(); p += 3) decoded.insert({plain[p], plain[p + 1], plain[p + 2]});
    ASSERT_EQ(decoded, std::set<Rgb>(colors.begin(), colors.end()));  // the fixture holds
    // Error diffusion must be exact as well: when every pixel has its own entry, there is no error
    // to pass on.
    for (int dither : {0, 2}) {
      Settings s;
      s.dither = dither;
      const Result r = Decode(jpeg, s);
      ExpectSanePalette(r, 256);
      EXPECT_EQ(r.palette_size, static_cast<int>(count));
      EXPECT_TRUE(HasTrace(r, "Selected " + std::to_string(count) + " colors for quantization"));
      // Compares expanded pixels rather than indices, because the order of the palette entries is
      // not fixed by the test.
      EXPECT_EQ(r.pixels, plain);
    }
  }
}

// --- The caller's palette ---------------------------------------------------

TEST(QuantizeExternal, OnlyTheCallersColors) {
  const std::vector<uint8_t> jpeg = ReadFile(CorpusPath("ff_testsrc256_420_q2_opt.jpg"));
  const std::vector<uint8_t> plain = Plain(jpeg);
  // A caller's palette may be smaller than the 8 entries a quantizer needs to make its own for
  // RGB, so a single colour is valid; 256 is the upper limit.
  for (size_t n : {1u, 20u, 256u}) {
    const std::vector<Rgb> colors = SomeColors(n, 7);
    for (int dither : {0, 2}) {
      SCOPED_TRACE(std::to_string(n) + " colours, dither " + std::to_string(dither));
      Settings s;
      s.dither = dither;
      s.palette = &colors;
      const Result r = Decode(jpeg, s);
      ExpectSanePalette(r, static_cast<int>(n));
      EXPECT_EQ(r.palette_size, static_cast<int>(n));
      EXPECT_TRUE(r.caller_palette_kept);
      // No selection may be reported, since the entries come from the caller and not from a
      // histogram, even though two_pass is left on.
      EXPECT_FALSE(HasTrace(r, "Selected " + std::to_string(n) + " colors for quantization"));
      if (dither == 0) {
        EXPECT_EQ(CountNotNearest(r, plain), 0u);
      }
    }
  }
}

// --- Buffered-image mode ----------------------------------------------------

TEST(QuantizeBuffered, PassesChangePaletteAndQuantizer) {
  // Three separate decodes supply the expected results. One object in buffered mode then has to
  // reproduce each of them, so any state left over from an earlier pass shows up as a difference.
  const std::vector<uint8_t> jpeg = ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg"));
  const std::vector<Rgb> colors = SomeColors(20, 3);
  Settings s;
  const Result two_pass = Decode(jpeg, s);
  s.palette = &colors;
  const Result external = Decode(jpeg, s);
  s.palette = nullptr;
  s.two_pass = false;
  const Result one_pass = Decode(jpeg, s);

  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(jpeg), 0);
  decompress_object* d = &t.d;
  PaletteRows caller(colors);
  std::vector<uint8_t> out;
  std::vector<uint8_t*> rows;
  d->buffered_mode = 1;
  d->quantize = 1;
  d->dither = 0;
  // The flags are set before the start, because set-up prepares the quantizers for later passes
  // then. two_pass is not set here: the first pass counts on it being on after the header is read.
  d->enable_one_pass = 1;
  d->enable_external_palette = 1;
  ASSERT_EQ(t.Run([&] {
              jpeg_start_decompress(d);
              // Takes in the whole file first, so each later pass shows the finished image, as the
              // separate decodes do.
              while (jpeg_consume_input(d) != REACHED_EOI) {
              }
            }),
            0)
      << t.errors.fatal_text;
  // One output pass of the last scan; the palette is compared as it stands.
  auto pass = [&](const Result& expected, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(t.Run([&] { jpeg_start_output(d, d->input_scan); }), 0) << t.errors.fatal_text;
    ReadRows(d, &out, &rows);
    ASSERT_EQ(t.Run([&] {
                while (d->rows_read < d->out_height) jpeg_read_scanlines(d, rows.data() + d->rows_read, 16);
              }),
              0);
    Result r;
    r.channels = 3;
    r.indices = out;
    TakePalette(*d, &r);
    EXPECT_EQ(r.palette_size, expected.palette_size);
    EXPECT_EQ(r.palette, expected.palette);
    EXPECT_EQ(r.indices, expected.indices);
    ASSERT_EQ(t.Run([&] { jpeg_finish_output(d); }), 0);
  };
  pass(two_pass, "histogram and mapping");
  // Between passes, the new palette and its size are stored first and jpeg_new_colormap is called
  // next, so the following jpeg_start_output maps to them.
  d->palette = caller.rows.data();
  d->palette_size = static_cast<int>(colors.size());
  ASSERT_EQ(t.Run([&] { jpeg_new_colormap(d); }), 0) << t.errors.fatal_text;
  pass(external, "the caller's new palette");
  // Clearing the palette makes the next jpeg_start_output choose one of its own; two_pass then
  // decides which quantizer does it.
  d->palette = nullptr;
  d->two_pass = 0;
  pass(one_pass, "switched to one pass");
  d->palette = nullptr;
  d->two_pass = 1;
  pass(two_pass, "back to two passes: a fresh histogram");
  EXPECT_EQ(t.Run([&] { jpeg_finish_decompress(d); }), 0);
}

// --- Set-up errors ----------------------------------------------------------

struct ErrorCase {
  // A null file selects the stream built in the test. The code and the text are both compared, so
  // a case cannot pass on a different error.
  const char* name;
  const char* file;
  Settings settings;
  int code;
  const char* text;
};

class QuantizeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(QuantizeErrors, Refused) {
  const ErrorCase& c = GetParam();
  std::vector<uint8_t> jpeg;
  if (c.file) {
    jpeg = ReadFile(CorpusPath(c.file));
  } else {
    // Five components of no known colour space, the first scan one of them:
    // the set-up fails before any scan data is needed.
    corvel_test::StreamBuilder b;
    b.Soi().Dqt(0).StandardDht().Sof(0xC1, 16, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}});
    b.Sos({{1, 0, 0}}).Bytes({0, 0}).Eoi();
    jpeg = b.data();
  }
  // The error may come from any stage; Decode keeps the first one and its text.
  const Result r = Decode(jpeg, c.settings);
  EXPECT_EQ(r.fatal, c.code);
  EXPECT_EQ(r.fatal_text, std::string(c.text));
}

Settings With(int colors, bool two_pass, int dither = 0, int space = -1) {
  Settings s;
  s.colors = colors;
  s.two_pass = two_pass;
  s.dither = dither;
  s.space = space;
  return s;
}

// At namespace scope because the cases hold pointers to these lists, which are read when the tests
// run. 257 is one more than the limit.
const std::vector<Rgb> kTooMany = SomeColors(257, 1);
const std::vector<Rgb> kSome = SomeColors(4, 1);

// The size is given apart from the list so that a case can claim 0 entries while passing four
// colours.
Settings WithPalette(const std::vector<Rgb>* colors, int size) {
  Settings s;
  s.palette = colors;
  s.palette_size = size;
  return s;
}

// Quantizing stays on by default, so this asks for raw output and quantizing together.
Settings Raw() {
  Settings s;
  s.raw = true;
  return s;
}

// Most cases sit right at a limit. The floor is two levels in each component, 2 * 2 * 2 = 8 for
// RGB and 2 for grey, while a caller's palette needs just 1 entry. The ceiling is 256 for both
// quantizers and for the caller's palette.
INSTANTIATE_TEST_SUITE_P(
    All, QuantizeErrors,
    ::testing::Values(
        ErrorCase{"one_pass_300", "ff_bars40_420_q2_def.jpg", With(300, false), 59,
                  "Cannot quantize to more than 256 colors"},
        ErrorCase{"one_pass_rgb_1", "ff_bars40_420_q2_def.jpg", With(1, false), 58,
                  "Cannot quantize to fewer than 8 colors"},
        ErrorCase{"one_pass_rgb_7", "ff_bars40_420_q2_def.jpg", With(7, false), 58,
                  "Cannot quantize to fewer than 8 colors"},
        ErrorCase{"one_pass_gray_1", "xf_mandel256_gray_seq.jpg", With(1, false), 58,
                  "Cannot quantize to fewer than 2 colors"},
        ErrorCase{"gray_two_pass_300", "xf_mandel256_gray_seq.jpg", With(300, true), 59,
                  "Cannot quantize to more than 256 colors"},
        ErrorCase{"two_pass_7", "ff_bars40_420_q2_def.jpg", With(7, true), 58,
                  "Cannot quantize to fewer than 8 colors"},
        ErrorCase{"two_pass_257", "ff_bars40_420_q2_def.jpg", With(257, true), 59,
                  "Cannot quantize to more than 256 colors"},
        ErrorCase{"one_pass_dither_5", "ff_bars40_420_q2_def.jpg", With(64, false, 5), 49,
                  "Requested feature was omitted at compile time"},
        ErrorCase{"palette_257", "ff_bars40_420_q2_def.jpg", WithPalette(&kTooMany, 257), 59,
                  "Cannot quantize to more than 256 colors"},
        ErrorCase{"palette_empty", "ff_bars40_420_q2_def.jpg", WithPalette(&kSome, 0), 58,
                  "Cannot quantize to fewer than 1 colors"},
        ErrorCase{"raw_output", "ff_bars40_420_q2_def.jpg", Raw(), 48, "Not implemented yet"},
        ErrorCase{"five_components", nullptr, With(256, true), 57, "Cannot quantize more than 4 color components"}),
    [](const auto& param) { return std::string(param.param.name); });

// Buffered mode prepares only the quantizers the enable flags ask for.
TEST(QuantizeErrors, BufferedRequestsTheFlagsForbid) {
  const std::vector<uint8_t> jpeg = ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg"));
  struct Case {
    const char* name;
    bool enable_external;
    bool change_to_one_pass;  // else a new colour map is installed
    int code;
  };
  // The first case enables external palettes but asks for one-pass quantizing; the second enables
  // neither and installs a palette.
  for (const Case& c : {Case{"one_pass_not_enabled", true, true, 47}, Case{"no_external_palette", false, false, 47}}) {
    SCOPED_TRACE(c.name);
    TestDecoder t;
    ASSERT_EQ(t.ReadHeader(jpeg), 0);
    decompress_object* d = &t.d;
    const std::vector<Rgb> colors = SomeColors(10, 2);
    PaletteRows caller(colors);
    d->buffered_mode = 1;
    d->quantize = 1;
    d->two_pass = 1;
    d->enable_external_palette = c.enable_external;
    // Set-up has to succeed here: the missing preparation comes to light only when a later call
    // asks for it.
    ASSERT_EQ(t.Run([&] { jpeg_start_decompress(d); }), 0);
    int code;
    if (c.change_to_one_pass) {
      // The switch is refused when the next pass starts, whereas a palette is refused by
      // jpeg_new_colormap itself.
      d->two_pass = 0;
      d->palette = nullptr;
      code = t.Run([&] { jpeg_start_output(d, 1); });
    } else {
      d->palette = caller.rows.data();
      d->palette_size = 10;
      code = t.Run([&] { jpeg_new_colormap(d); });
    }
    EXPECT_EQ(code, c.code);
    EXPECT_STREQ(t.errors.fatal_text, "Invalid color quantization mode change");
  }
  // Outside buffered mode the call comes in the wrong state.
  TestDecoder t;
  ASSERT_EQ(t.ReadHeader(jpeg), 0);
  t.d.quantize = 1;
  ASSERT_EQ(t.Run([&] { jpeg_start_decompress(&t.d); }), 0);
  EXPECT_EQ(t.Run([&] { jpeg_new_colormap(&t.d); }), 21);
}

// The hidden histogram pass counts as a pass of its own: input, histogram
// and mapping for a progressive file.
TEST(QuantizeProgress, HistogramPassCounted) {
  const std::vector<uint8_t> jpeg = ReadFile(CorpusPath("prog_testsrc256_420_simple.jpg"));
  struct Monitor {
    // Must stay the first member: the callback receives a pointer to this record and casts it back
    // to the whole Monitor.
    progress_record pub;
    int most_passes = 0;
    int last_done = 0;
  };
  for (bool two_pass : {true, false}) {
    SCOPED_TRACE(two_pass);
    TestDecoder t;
    Monitor m{};
    m.pub.on_progress = [](common_object* o) {
      auto* mon = reinterpret_cast<Monitor*>(o->progress_monitor);
      // Keeps the largest total reported, but the latest count of finished passes.
      mon->most_passes = std::max(mon->most_passes, mon->pub.passes_total);
      mon->last_done = mon->pub.passes_done;
    };
    ASSERT_EQ(t.ReadHeader(jpeg), 0);
    // Attached before jpeg_start_decompress, so that passes run during the start are reported too.
    t.d.progress_monitor = &m.pub;
    t.d.quantize = 1;
    t.d.two_pass = two_pass;
    std::vector<uint8_t> out;
    std::vector<uint8_t*> rows;
    ASSERT_EQ(t.Run([&] { jpeg_start_decompress(&t.d); }), 0);
    ReadRows(&t.d, &out, &rows);
    ASSERT_EQ(t.Run([&] {
                while (t.d.rows_read < t.d.out_height) jpeg_read_scanlines(&t.d, rows.data() + t.d.rows_read, 16);
                jpeg_finish_decompress(&t.d);
              }),
              0);
    // The last report comes during the final pass, when the passes before it are done: 2 of 3 with
    // the histogram, 1 of 2 without it.
    EXPECT_EQ(m.most_passes, two_pass ? 3 : 2);
    EXPECT_EQ(m.last_done, two_pass ? 2 : 1);
  }
}

}  // namespace
