// The output modules on a hand-built decompression object: set-up errors,
// replication, the merged upsampler's spare row, and the inverse-DCT
// manager's kernel and table choice.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/common.h"
#include "decoder/color_deconverter.h"
#include "decoder/inverse_dct.h"
#include "decoder/merged_upsampler.h"
#include "decoder/post_controller.h"
#include "decoder/quantizer.h"
#include "decoder/upsampler.h"
#include "dsp/idct.h"
#include "fatal_trap.h"

namespace corvel::detail {
namespace {

// Builds a decompress object by hand, so a module can be set up and run without parsing a stream.
// The object holds pointers into its own fixture (the trap and the range-limit table), so a copied
// fixture would still refer to the first one. Tests adjust fields of `o` after construction and
// before the set-up step that reads them.
struct Fixture {
  corvel_support::FatalTrap trap;
  decompress_object o{};
  uint8_t limit[kRangeLimitTableSize];

  // Components with the given sampling factors and block sizes; the output
  // is width x height.
  struct Comp { int h, v, hbs, vbs; };
  Fixture(int space, std::vector<Comp> comps, uint32_t width, uint32_t height) {
    // The handler goes in before the create call, because creation can itself report a fatal error
    // through it.
    o.error_handler = corvel_support::InstallFatalTrap(&trap);
    jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
    o.coded_space = space;
    o.output_space = space == COLOR_YCC ? COLOR_RGB : space;
    o.component_count = static_cast<int>(comps.size());
    // The array comes from the object's own memory manager, so the destructor's destroy call
    // releases it and nothing here frees it.
    o.components = AllocSmall<component_record>(&o, LIFETIME_IMAGE, comps.size());
    // The minimum starts at 8 and can only fall: a 16 x 4 component leaves 8 horizontally and 4
    // vertically.
    o.min_h_block_size = o.min_v_block_size = 8;
    for (size_t c = 0; c < comps.size(); ++c) {
      component_record& r = o.components[c];
      r = component_record{};
      r.index = static_cast<int>(c);
      r.h_factor = comps[c].h;
      r.v_factor = comps[c].v;
      r.h_block_size = comps[c].hbs;
      r.v_block_size = comps[c].vbs;
      r.needed = 1;
      o.max_h_factor = std::max(o.max_h_factor, r.h_factor);
      o.max_v_factor = std::max(o.max_v_factor, r.v_factor);
      o.min_h_block_size = std::min(o.min_h_block_size, r.h_block_size);
      o.min_v_block_size = std::min(o.min_v_block_size, r.v_block_size);
    }
    o.out_width = width;
    o.out_height = height;
    o.out_color_count = space == COLOR_YCC ? 3 : o.component_count;
    BuildRangeLimitTable(limit);
    // The pointer is set inside the table rather than at its start, so samples that come out
    // slightly negative still index valid entries.
    o.range_limit = limit + kRangeLimitOffset;
  }
  ~Fixture() { jpeg_destroy_decompress(&o); }

  // Runs a set-up step; returns the message code it raised, or 0.
  int Try(void (*step)(decompress_object*)) {
    // The stored code is read only when the step was cut short, so a code left by an earlier
    // failure is not reported for a step that succeeds.
    return corvel_support::RunTrapped(&trap, [&] { step(&o); }) ? 0 : trap.code;
  }
  int Try(void (*step)(decompress_object*, bool), bool arg) {
    return corvel_support::RunTrapped(&trap, [&] { step(&o, arg); }) ? 0 : trap.code;
  }
};

TEST(ColorDeconverterSetup, ImpossibleRequests) {
  {
    // Four components are right for CMYK, so the component count passes and the requested RGB
    // output is what gets refused.
    Fixture f(COLOR_CMYK, {{1, 1, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, 8, 8);
    f.o.output_space = COLOR_RGB;
    EXPECT_EQ(f.Try(InitColorDeconverter), kMsgUnsupportedConversion);
  }
  {
    // Three components contradict a grey coded space, which is refused although the output space
    // is also grey.
    Fixture f(COLOR_GRAY, {{1, 1, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, 8, 8);
    EXPECT_EQ(f.Try(InitColorDeconverter), kMsgBadJpegColorspace);
  }
  {
    // Grey output from YCC needs only the first component. Set-up must lower the colour count from
    // the fixture's 3 to 1 and clear `needed` on the other two.
    Fixture f(COLOR_YCC, {{2, 2, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, 8, 8);
    f.o.output_space = COLOR_GRAY;
    ASSERT_EQ(f.Try(InitColorDeconverter), 0);
    EXPECT_EQ(f.o.out_color_count, 1);
    EXPECT_EQ(f.o.components[0].needed, 1);
    EXPECT_EQ(f.o.components[1].needed, 0);  // decoded, never transformed
    EXPECT_EQ(f.o.components[2].needed, 0);
  }
}

TEST(UpsamplerSetup, SamplingRatios) {
  {
    // The largest horizontal factor is 3, so the first component would have to grow by 3/2, which
    // replication cannot do.
    Fixture f(COLOR_YCC, {{2, 1, 8, 8}, {3, 1, 8, 8}, {1, 1, 8, 8}}, 8, 8);
    EXPECT_EQ(f.Try(InitUpsampler), kMsgFractionalSampling);
  }
  {
    Fixture f(COLOR_YCC, {{2, 2, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, 8, 8);
    // The factors here give whole ratios of 2 and 1, so the flag alone causes the refusal.
    f.o.ccir601 = 1;
    EXPECT_EQ(f.Try(InitUpsampler), kMsgCcir601NotImplemented);
  }
}

// Component rows of one iMCU row, filled with a pattern.
struct Planes {
  // Owns the samples. `rows` points into these buffers and `planes` into `rows`, giving the
  // planes[c][y][x] shape the upsampler takes.
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::vector<uint8_t*>> rows;
  std::vector<uint8_t**> planes;
  Planes(const decompress_object& o, std::mt19937& rng) {
    for (int c = 0; c < o.component_count; ++c) {
      const component_record& r = o.components[c];
      int height = r.v_factor * r.v_block_size;
      // Eight blocks per unit of horizontal factor: a 2 x 2 component gets 128 samples by 16 rows,
      // a 1 x 1 one 64 by 8, more than the widest output used here.
      int width = r.h_factor * r.h_block_size * 8;
      storage.emplace_back(static_cast<size_t>(width * height));
      // One draw per sample in component order, so the same generator state and the same factors
      // reproduce identical planes.
      for (auto& v : storage.back()) v = static_cast<uint8_t>(rng());
      rows.emplace_back();
      for (int y = 0; y < height; ++y) rows.back().push_back(storage.back().data() + y * width);
    }
    // Taken only after every row list is full, since push_back may move a list while it grows.
    for (auto& r : rows) planes.push_back(r.data());
  }
  uint8_t at(int c, int x, int y) const { return rows[c][y][x]; }
};

// Grey replicated 3 x 1 (integral replication) and a 1 x 2 factor: every
// output sample is its input sample.
TEST(Upsampler, IntegralReplication) {
  Fixture f(COLOR_UNKNOWN, {{3, 2, 8, 8}, {1, 1, 8, 8}}, 40, 2);
  f.o.output_space = COLOR_UNKNOWN;
  std::mt19937 rng(1);
  Planes p(f.o, rng);
  ASSERT_EQ(f.Try(InitColorDeconverter), 0);
  ASSERT_EQ(f.Try(InitUpsampler), 0);
  f.o.upsample->begin_pass(&f.o);
  std::vector<uint8_t> out(2 * 40 * 2);
  uint8_t* rows[2] = {out.data(), out.data() + 80};
  uint32_t group = 0, count = 0;
  // The 8 is the number of row groups on offer: 16 rows at factor 2, or 8 rows at factor 1. One
  // group yields two output rows, so `group` ends at 1 once both are written.
  f.o.upsample->upsample(&f.o, p.planes.data(), &group, 8, rows, &count, 2);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(group, 1u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 40; ++x) {
      ASSERT_EQ(out[y * 80 + 2 * x], p.at(0, x, y));
      // For x = 5, y = 1 this is out[91], which must equal sample 5 / 3 = 1 of row 0. Both output
      // rows come from that single input row.
      ASSERT_EQ(out[y * 80 + 2 * x + 1], p.at(1, x / 3, 0)) << x << "," << y;
    }
}

// The merged upsampler gives the same pixels whether the caller takes the
// rows two at a time or one at a time (the second of a pair waits in the
// spare row), and the same as separate replication and conversion.
TEST(MergedUpsampler, SpareRowAndEquivalence) {
  // Both sizes are odd, so the last column has a chroma sample to itself and the last row pair is
  // only half wanted.
  const uint32_t width = 37, height = 15;
  std::mt19937 rng(2);
  auto run = [&](bool merged, uint32_t per_call) {
    Fixture f(COLOR_YCC, {{2, 2, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, width, height);
    Planes p(f.o, rng);
    EXPECT_EQ(f.Try(InitColorDeconverter), 0);
    EXPECT_EQ(f.Try(merged ? InitMergedUpsampler : InitUpsampler), 0);
    f.o.upsample->begin_pass(&f.o);
    std::vector<uint8_t> out(width * 3 * 16, 0);
    std::vector<uint8_t*> rows;
    for (uint32_t y = 0; y < 16; ++y) rows.push_back(out.data() + y * width * 3);
    uint32_t group = 0, count = 0, calls = 0;
    // Fifteen one-row calls are enough; the cap ends the loop if a call makes no progress, and the
    // count check then fails.
    while (count < height && calls++ < 100) {
      // With two rows per call the last limit is 16, past the image height, so the upsampler
      // itself has to stop at 15. The sixteenth row is part of the later comparison and stays zero
      // unless something writes it.
      uint32_t limit = std::min(count + per_call, 16u);
      f.o.upsample->upsample(&f.o, p.planes.data(), &group, 8, rows.data(), &count, limit);
    }
    EXPECT_EQ(count, height);
    return out;
  };
  // Each run draws its planes from `rng`, so the state is restored before each one to give all
  // three the same input.
  std::mt19937 seed = rng;
  rng = seed;
  auto two = run(true, 2);
  rng = seed;
  auto one = run(true, 1);
  rng = seed;
  auto plain = run(false, 1);
  EXPECT_EQ(two, one);
  EXPECT_EQ(two, plain);
}

// A stand-in quantizer: counts the rows it is shown without a destination
// (histogram pass) and maps each pixel to its first sample otherwise.
struct FakeQuantizer {
  quantizer pub{};
  int rows_counted = 0;
};
// The callback receives only the decompress object, so it finds its counter here. It must be set
// before any rows are processed, and it is valid only while that loop iteration's quantizer lives.
FakeQuantizer* g_fake = nullptr;
void FakeQuantize(decompress_object*, uint8_t** in, uint8_t** out, int rows) {
  if (!out) {
    g_fake->rows_counted += rows;
    return;
  }
  // The input is interleaved RGB, hence the step of 3. The width is fixed at the 37 pixels of the
  // test below.
  for (int r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < 37; ++x) out[r][x] = in[r][3 * x];
}

// The post-processing controller's three routines: one-pass mapping, and
// the histogram pass that stores the image followed by the mapping pass that
// reads it back; all give the first channel of the plain conversion.
TEST(PostController, QuantizedPasses) {
  const uint32_t width = 37, height = 15;
  std::mt19937 rng(4);
  std::mt19937 seed = rng;
  // Reference: plain conversion, first channel.
  std::vector<uint8_t> expect;
  {
    Fixture f(COLOR_YCC, {{2, 2, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, width, height);
    Planes p(f.o, rng);
    ASSERT_EQ(f.Try(InitColorDeconverter), 0);
    ASSERT_EQ(f.Try(InitUpsampler), 0);
    f.o.upsample->begin_pass(&f.o);
    std::vector<uint8_t> rgb(width * 3 * 16);
    std::vector<uint8_t*> rows;
    for (uint32_t y = 0; y < 16; ++y) rows.push_back(rgb.data() + y * width * 3);
    uint32_t group = 0, count = 0;
    while (count < height) f.o.upsample->upsample(&f.o, p.planes.data(), &group, 8, rows.data(), &count, height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) expect.push_back(rgb[(y * width + x) * 3]);
  }
  for (bool two_pass : {false, true}) {
    SCOPED_TRACE(two_pass);
    rng = seed;
    Fixture f(COLOR_YCC, {{2, 2, 8, 8}, {1, 1, 8, 8}, {1, 1, 8, 8}}, width, height);
    // Set before the set-up routines run; they are then expected to leave one output sample per
    // pixel instead of three.
    f.o.quantize = 1;
    Planes p(f.o, rng);
    FakeQuantizer fake;
    fake.pub.quantize_rows = FakeQuantize;
    g_fake = &fake;
    ASSERT_EQ(f.Try(InitColorDeconverter), 0);
    ASSERT_EQ(f.Try(InitUpsampler), 0);
    ASSERT_EQ(f.Try(InitPostController, two_pass), 0);
    EXPECT_EQ(f.o.out_samples, 1);
    // Virtual arrays requested during set-up have no memory until this call, so it comes after the
    // last set-up step and before any pass starts.
    f.o.memory->realize_virtual_arrays(Common(&f.o));
    f.o.color_quantize = &fake.pub;
    f.o.upsample->begin_pass(&f.o);
    std::vector<uint8_t> out(width * height, 0);
    std::vector<uint8_t*> rows;
    for (uint32_t y = 0; y < height; ++y) rows.push_back(out.data() + y * width);
    uint32_t group = 0, count = 0, calls = 0;
    if (two_pass) {
      // Plain pass-through must be accepted even when the controller was set up for two passes.
      EXPECT_EQ(f.Try([](decompress_object* o) { o->post->begin_pass(o, BUFFER_PASS_THROUGH); }), 0);
      ASSERT_EQ(f.Try([](decompress_object* o) { o->post->begin_pass(o, BUFFER_SAVE_AND_PASS); }), 0);
      while (count < height && calls++ < 100)
        f.o.post->process(&f.o, p.planes.data(), &group, 8, nullptr, &count, height);
      EXPECT_EQ(fake.rows_counted, static_cast<int>(height));
      ASSERT_EQ(f.Try([](decompress_object* o) { o->post->begin_pass(o, BUFFER_DRAIN); }), 0);
      // The output count starts again because the mapping pass delivers the image from its first
      // row. It takes no input planes, since its rows come from the stored image.
      count = 0;
      while (count < height && calls++ < 200)  // a few rows at a time
        f.o.post->process(&f.o, nullptr, nullptr, 0, rows.data(), &count, std::min(height, count + 3));
    } else {
      // Without two-pass set-up there is no stored image to drain, so this mode is refused.
      EXPECT_EQ(f.Try([](decompress_object* o) { o->post->begin_pass(o, BUFFER_DRAIN); }), kMsgBogusBufferMode);
      ASSERT_EQ(f.Try([](decompress_object* o) { o->post->begin_pass(o, BUFFER_PASS_THROUGH); }), 0);
      while (count < height && calls++ < 100)
        f.o.post->process(&f.o, p.planes.data(), &group, 8, rows.data(), &count, std::min(height, count + 3));
    }
    EXPECT_EQ(count, height);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(f.Try([](decompress_object* o) { o->post->begin_pass(o, BUFFER_SAVE_ONLY); }), kMsgBogusBufferMode);
  }
}

TEST(InverseDctManager, KernelChoiceAndTables) {
  {
    Fixture f(COLOR_GRAY, {{1, 1, 8, 8}}, 8, 8);
    // The unknown method passes set-up and is reported only when a pass begins, where the kernel
    // is chosen.
    f.o.dct_kind = 3;
    ASSERT_EQ(f.Try(InitInverseDct), 0);
    EXPECT_EQ(f.Try(f.o.idct->begin_pass), kMsgFeatureOmitted);
  }
  {
    // No kernel exists for 16 x 4 blocks; the message must carry the width first, then the height.
    Fixture f(COLOR_GRAY, {{1, 1, 16, 4}}, 8, 8);
    ASSERT_EQ(f.Try(InitInverseDct), 0);
    EXPECT_EQ(f.Try(f.o.idct->begin_pass), kMsgBadDctSize);
    EXPECT_EQ(f.trap.err.params.ints[0], 16);
    EXPECT_EQ(f.trap.err.params.ints[1], 4);
  }
  Fixture f(COLOR_GRAY, {{1, 1, 8, 8}}, 8, 8);
  ASSERT_EQ(f.Try(InitInverseDct), 0);
  // No table yet: the block dequantizes to zeros.
  ASSERT_EQ(f.Try(f.o.idct->begin_pass), 0);
  coef_block block{};
  block[0] = 16;
  uint8_t out[64];
  uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = out + 8 * r;
  f.o.idct->kernel[0](&f.o, &f.o.components[0], block, rows, 0);
  // With zero multipliers the DC value of 16 vanishes, leaving the mid-level 128.
  EXPECT_EQ(out[0], 128);
  quant_table_record q{};
  // DC becomes 16 * 8 = 128, the transform divides it by 8 to give 16, and the level shift makes
  // every sample 128 + 16 = 144.
  for (auto& s : q.steps) s = 8;
  f.o.components[0].quant = &q;
  // The float and fast kernels expect multipliers scaled differently from the accurate one, so a
  // table kept from the previous kind would give wrong samples. The first round also shows that
  // the earlier begin_pass, run without a table, does not count as having built one.
  for (int kind : {DCT_ACCURATE_INT, DCT_FLOAT, DCT_FAST_INT}) {
    f.o.dct_kind = kind;
    ASSERT_EQ(f.Try(f.o.idct->begin_pass), 0);
    f.o.idct->kernel[0](&f.o, &f.o.components[0], block, rows, 0);
    EXPECT_EQ(out[63], 144) << kind;  // the table was rebuilt for the kind
  }
}

}  // namespace
}  // namespace corvel::detail
