/*
 * Checks the colour conversion and chroma replication kernels in three ways: worked pixels and
 * table entries, the AVX2 kernels against the scalar ones, and the merged upsample-and-convert
 * kernel against its two separate steps. Tables builds the lookup tables that the conversions
 * read, and Convert wraps a kernel call in vectors so that expected rows can be written as
 * literals. Random input comes from fixed seeds, so a failing row comes back on the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "core/cpu.h"
#include "dsp/color.h"
#include "dsp/idct.h"
#include "dsp/upsample.h"

namespace corvel::detail {
namespace {

// The pointers in t lead into this object's own arrays, so a copy would still read the arrays of
// the original; pass it by reference, as Convert does.
struct Tables {
  std::array<int32_t, 256> cr_r, cb_b, cr_g, cb_g;
  std::array<int32_t, 768> rgb_y;
  std::array<uint8_t, kRangeLimitTableSize> limit;
  ColorTables t;
  Tables() {
    BuildYccTables(cr_r.data(), cb_b.data(), cr_g.data(), cb_g.data());
    BuildRgbToYTable(rgb_y.data());
    BuildRangeLimitTable(limit.data());
    t = {cr_r.data(), cb_b.data(), cr_g.data(), cb_g.data(), rgb_y.data()};
  }
  // Leaves kRangeLimitOffset entries in front of the returned pointer, so a negative index down to
  // that distance still lands inside the array.
  const uint8_t* rl() const { return limit.data() + kRangeLimitOffset; }
};

std::vector<uint8_t> Convert(ColorRowKernel k, const Tables& t, std::vector<std::vector<uint8_t>> planes,
                             int out_channels) {
  std::vector<const uint8_t*> in;
  for (auto& p : planes) in.push_back(p.data());
  std::vector<uint8_t> out(planes[0].size() * out_channels);
  k(in.data(), static_cast<int>(planes.size()), out.data(), static_cast<unsigned>(planes[0].size()), t.t,
    t.rl());
  return out;
}

TEST(ColorDeconvert, KnownPixels) {
  Tables t;
  using P = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(Convert(YccToRgbRowScalar, t, P{{128}, {128}, {128}}, 3), (std::vector<uint8_t>{128, 128, 128}));
  // Both ends of the range limit: red here is 255 + 178 = 433 and must stop at 255, while blue on
  // the next line is 0 - 227 and must stop at 0.
  EXPECT_EQ(Convert(YccToRgbRowScalar, t, P{{255}, {128}, {255}}, 3)[0], 255);
  EXPECT_EQ(Convert(YccToRgbRowScalar, t, P{{0}, {0}, {128}}, 3)[2], 0);
  EXPECT_EQ(Convert(RgbToGrayRowScalar, t, P{{255, 255}, {0, 255}, {0, 255}}, 1), (std::vector<uint8_t>{76, 255}));
  EXPECT_EQ(Convert(YcckToCmykRowScalar, t, P{{255}, {128}, {128}, {40}}, 4), (std::vector<uint8_t>{0, 0, 0, 40}));
  EXPECT_EQ(Convert(GrayToRgbRowScalar, t, P{{7, 9}}, 3), (std::vector<uint8_t>{7, 7, 7, 9, 9, 9}));
  EXPECT_EQ(Convert(InterleaveRowScalar, t, P{{1, 2}, {3, 4}, {5, 6}, {7, 8}}, 4),
            (std::vector<uint8_t>{1, 3, 5, 7, 2, 4, 6, 8}));
  // Pure red in, close to the conversion's definition.
  auto rgb = Convert(YccToRgbRowScalar, t, P{{76}, {85}, {255}}, 3);
  EXPECT_NEAR(rgb[0], 254, 1);
  EXPECT_NEAR(rgb[1], 0, 1);
  EXPECT_NEAR(rgb[2], 0, 1);
}

TEST(ColorDeconvert, TablesMatchFormulas) {
  Tables t;
  EXPECT_EQ(t.cr_r[255], (91881 * 127 + 32768) >> 16);
  EXPECT_EQ(t.cb_b[0], (116130 * -128 + 32768) >> 16);
  EXPECT_EQ(t.cr_g[0], 46802 * 128);
  // The rounding half, 32768, sits in cb_g and not in cr_g, so the sum of the two entries is
  // rounded once by a single shift.
  EXPECT_EQ(t.cb_g[128], 32768);
  EXPECT_EQ(t.rgb_y[512 + 255], 7471 * 255 + 32768);
}

// Every (cb, cr) pair at several luma values, plus random rows of every
// width up to a few vectors, with guard bytes after the row.
TEST(ColorDeconvert, SimdMatchesScalar) {
  if (!(CpuFlags() & kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  Tables t;
  ColorDsp dsp;
  InitColorDsp(&dsp, kCpuAvx2);
  ColorRowKernel simd = dsp.ycc_to_rgb;
  // If setup had left the scalar kernel in place, the comparisons below would pass by testing it
  // against itself.
  ASSERT_NE(simd, YccToRgbRowScalar);
  for (int y : {0, 1, 77, 128, 254, 255}) {
    std::vector<std::vector<uint8_t>> p(3, std::vector<uint8_t>(65536));
    // The low byte of i is Cb and the high byte is Cr, so the 65536 columns hold each pair once.
    for (int i = 0; i < 65536; ++i) {
      p[0][i] = static_cast<uint8_t>(y);
      p[1][i] = static_cast<uint8_t>(i);
      p[2][i] = static_cast<uint8_t>(i >> 8);
    }
    ASSERT_EQ(Convert(simd, t, p, 3), Convert(YccToRgbRowScalar, t, p, 3)) << y;
  }
  std::mt19937 rng(5);
  MergedRowKernel merged = dsp.merged_rows;
  for (unsigned width = 1; width < 100; ++width) {
    std::vector<std::vector<uint8_t>> p(3, std::vector<uint8_t>(width));
    for (auto& row : p)
      for (auto& v : row) v = static_cast<uint8_t>(rng());
    std::vector<const uint8_t*> in{p[0].data(), p[1].data(), p[2].data()};
    std::vector<uint8_t> a(3 * width + 16, 0xA5), b(3 * width + 16, 0xA5);
    YccToRgbRowScalar(in.data(), 3, a.data(), width, t.t, t.rl());
    simd(in.data(), 3, b.data(), width, t.t, t.rl());
    ASSERT_EQ(a, b) << width;

    std::vector<uint8_t> y0(width), y1(width), cb((width + 1) / 2), cr((width + 1) / 2);
    for (auto* v : {&y0, &y1, &cb, &cr})
      for (auto& s : *v) s = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng());
    std::vector<uint8_t> o[4];
    for (auto& o1 : o) o1.assign(3 * width + 16, 0xA5);
    MergedRowsScalar(y0.data(), y1.data(), cb.data(), cr.data(), o[0].data(), o[1].data(), width, t.t, t.rl());
    merged(y0.data(), y1.data(), cb.data(), cr.data(), o[2].data(), o[3].data(), width, t.t, t.rl());
    ASSERT_EQ(o[0], o[2]) << width;
    ASSERT_EQ(o[1], o[3]) << width;
    // A null second row asks for one output row. y1 goes in as the first row this time, so the
    // result must equal o[1], where y1 was the second row of a pair.
    merged(y1.data(), nullptr, cb.data(), cr.data(), o[2].data(), nullptr, width, t.t, t.rl());
    ASSERT_EQ(o[1], o[2]) << width;
  }
}

// The merged kernel equals replication followed by the plain conversion.
TEST(ColorDeconvert, MergedEqualsReplicateThenConvert) {
  Tables t;
  std::mt19937 rng(9);
  for (unsigned width : {1u, 2u, 7u, 33u}) {
    // Replication writes whole pairs, so an odd width needs one byte more: width 7 produces 8
    // samples.
    std::vector<uint8_t> y(width), cb((width + 1) / 2), cr((width + 1) / 2), cbx(width + 1), crx(width + 1);
    for (auto* v : {&y, &cb, &cr})
      for (auto& s : *v) s = static_cast<uint8_t>(rng());
    ReplicateRowScalar(cb.data(), cbx.data(), width, 2);
    ReplicateRowScalar(cr.data(), crx.data(), width, 2);
    const uint8_t* in[3] = {y.data(), cbx.data(), crx.data()};
    std::vector<uint8_t> a(3 * width), b(3 * width);
    YccToRgbRowScalar(in, 3, a.data(), width, t.t, t.rl());
    MergedRowsScalar(y.data(), nullptr, cb.data(), cr.data(), b.data(), nullptr, width, t.t, t.rl());
    EXPECT_EQ(a, b) << width;
  }
}

TEST(Upsample, Replication) {
  const uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[16];
  std::fill(out, out + 16, 0);
  ReplicateRowScalar(in, out, 7, 2);  // whole groups: 8 samples
  EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{1, 1, 2, 2, 3, 3, 4, 4, 0}));
  // Five samples at a factor of 3 round up to two groups, six bytes. out[6] must still hold the 4
  // left there by the call before.
  ReplicateRowScalar(in, out, 5, 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{1, 1, 1, 2, 2, 2, 4}));
}

}  // namespace
}  // namespace corvel::detail
