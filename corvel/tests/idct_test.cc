#include "dsp/idct.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/cpu.h"

namespace corvel::detail {
namespace {

// The kernel the table for these CPU flags gives a W x H output.
IdctKernel KernelFor(int w, int h, int kind, unsigned flags, int* method) {
  IdctDsp dsp;
  InitIdctDsp(&dsp, flags);
  return IdctKernelFor(dsp, w, h, kind, method);
}

struct Limit {
  std::array<uint8_t, kRangeLimitTableSize> table;
  Limit() { BuildRangeLimitTable(table.data()); }
  const uint8_t* get() const { return table.data() + kRangeLimitOffset; }
};

// Output rectangle of up to 16 x 16 samples inside a larger canvas whose
// guard bytes (0xA5) must survive every kernel.
struct Canvas {
  static constexpr int kStride = 40, kCol = 12, kRow = 4, kRows = 24;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStride * kRows, 0xA5);
  std::array<uint8_t*, 16> rows{};
  Canvas() {
    for (int r = 0; r < 16; ++r) rows[r] = bytes.data() + (kRow + r) * kStride;
  }
  uint8_t at(int x, int y) const { return bytes[(kRow + y) * kStride + kCol + x]; }
  bool GuardsIntact(int w, int h) const {
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kStride; ++x) {
        bool inside = y >= kRow && y < kRow + h && x >= kCol && x < kCol + w;
        if (!inside && bytes[y * kStride + x] != 0xA5) return false;
      }
    return true;
  }
};

struct Block {
  std::array<int16_t, 64> coef{};
  std::array<uint16_t, 64> steps{};
  alignas(32) std::array<int32_t, kIdctMultiplierBytes / 4> mult{};  // every method
};

// The 8x8 basis evaluated at the centres of a W x H grid, in double precision.
double Reference(const Block& b, int w, int h, int x, int y) {
  const double pi = std::acos(-1.0);
  double sum = 0;
  for (int v = 0; v < std::min(h, 8); ++v)
    for (int u = 0; u < std::min(w, 8); ++u) {
      double a = (u ? std::sqrt(2.0) : 1.0) * (v ? std::sqrt(2.0) : 1.0);
      sum += a * b.coef[8 * v + u] * b.steps[8 * v + u] * std::cos((2 * x + 1) * u * pi / (2 * w)) *
             std::cos((2 * y + 1) * v * pi / (2 * h));
    }
  return std::clamp(128 + sum / 8, 0.0, 255.0);
}

std::vector<std::pair<int, int>> AllSizes() {
  std::vector<std::pair<int, int>> sizes;
  for (int h = 1; h <= 16; ++h)
    for (int w = 1; w <= 16; ++w)
      if (IdctSizeSupported(w, h)) sizes.push_back({w, h});
  return sizes;
}

// A block like a real image's: large low frequencies, small high ones.
Block RandomBlock(std::mt19937& rng) {
  Block b;
  for (int i = 0; i < 64; ++i) {
    int r = i >> 3, c = i & 7;
    b.steps[i] = static_cast<uint16_t>(1 + rng() % (2 + 2 * (r + c)));
    int span = std::max(1, 300 / (b.steps[i] * (1 + r + c)));
    b.coef[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * span + 1)) - span);
    if (rng() % 3 == 0) b.coef[i] = 0;
  }
  return b;
}

TEST(Idct, SupportedSizes) {
  EXPECT_EQ(AllSizes().size(), 16u + 8u + 8u);
  EXPECT_FALSE(IdctSizeSupported(16, 4));
  EXPECT_FALSE(IdctSizeSupported(9, 18));
  EXPECT_TRUE(IdctSizeSupported(16, 8));
  int method;
  EXPECT_EQ(KernelFor(8, 8, 3, 0, &method), nullptr);
  EXPECT_NE(KernelFor(4, 4, 3, 0, &method), nullptr);  // only 8x8 looks at the kind
  EXPECT_EQ(KernelFor(16, 4, 0, 0, &method), nullptr);
}

TEST(Idct, RangeLimitTable) {
  Limit l;
  const uint8_t* rl = l.get();
  EXPECT_EQ(rl[-256], 0);
  EXPECT_EQ(rl[-1], 0);
  EXPECT_EQ(rl[0], 0);
  EXPECT_EQ(rl[200], 200);
  EXPECT_EQ(rl[639], 255);
  EXPECT_EQ(rl[640], 0);
  EXPECT_EQ(rl[1023], 0);
  EXPECT_EQ(rl[1024], 0);
  EXPECT_EQ(rl[1151], 127);
}

TEST(Idct, MultiplierTables) {
  std::array<uint16_t, 64> steps;
  steps.fill(16);
  std::array<int32_t, 64> m;
  BuildIdctMultipliers(kIdctMethodFast, steps.data(), m.data());
  EXPECT_EQ(m[0], 64);                          // 16 with two fraction bits
  EXPECT_EQ(m[1], (16 * 22725 + 2048) >> 12);
  std::array<float, 64> f;
  BuildIdctMultipliers(kIdctMethodFloat, steps.data(), f.data());
  EXPECT_FLOAT_EQ(f[0], 2.0f);
  EXPECT_NEAR(f[9], 16 * 1.387039845 * 1.387039845 / 8, 1e-5);
}

struct Method {
  const char* name;
  int kind;
  int tolerance;
};

// Flat blocks keep their level at every size and with every method; the
// clamps hold at both ends.
TEST(Idct, FlatBlocksEveryMethodAndSize) {
  Limit l;
  struct Flat { int dc, step, expect; };
  for (Flat f : {Flat{16, 8, 144}, Flat{-200, 16, 0}, Flat{200, 16, 255}, Flat{0, 1, 128}}) {
    for (auto [w, h] : AllSizes()) {
      for (int kind = 0; kind < 3; ++kind) {
        if (kind && (w != 8 || h != 8)) continue;
        int method;
        IdctKernel k = KernelFor(w, h, kind, 0, &method);
        ASSERT_NE(k, nullptr);
        Block b;
        b.coef[0] = static_cast<int16_t>(f.dc);
        b.steps.fill(static_cast<uint16_t>(f.step));
        BuildIdctMultipliers(method, b.steps.data(), b.mult.data());
        Canvas c;
        k(b.mult.data(), b.coef.data(), c.rows.data(), Canvas::kCol, l.get());
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(c.at(x, y), f.expect) << w << "x" << h << " kind " << kind << " dc " << f.dc;
        ASSERT_TRUE(c.GuardsIntact(w, h));
      }
    }
  }
}

// Every kernel against the double-precision definition on image-like blocks.
TEST(Idct, CloseToDoublePrecision) {
  Limit l;
  std::mt19937 rng(7);
  for (auto [w, h] : AllSizes()) {
    // The fast kernel truncates instead of rounding: biased by half a unit.
    for (Method m : {Method{"accurate", 0, 1}, Method{"fast", 1, 8}, Method{"float", 2, 1}}) {
      if (m.kind && (w != 8 || h != 8)) continue;
      int method;
      IdctKernel k = KernelFor(w, h, m.kind, 0, &method);
      int worst = 0;
      double sq = 0;
      const int kBlocks = 300;
      for (int n = 0; n < kBlocks; ++n) {
        Block b = RandomBlock(rng);
        BuildIdctMultipliers(method, b.steps.data(), b.mult.data());
        Canvas c;
        k(b.mult.data(), b.coef.data(), c.rows.data(), Canvas::kCol, l.get());
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            double d = c.at(x, y) - Reference(b, w, h, x, y);
            worst = std::max(worst, static_cast<int>(std::lround(std::fabs(d) + 0.4999)));
            sq += d * d;
          }
      }
      std::printf("%2dx%-2d %-8s max %d rms %.3f\n", w, h, m.name, worst, std::sqrt(sq / (kBlocks * w * h)));
      EXPECT_LE(worst, m.tolerance) << w << "x" << h << " " << m.name;
      EXPECT_LT(std::sqrt(sq / (kBlocks * w * h)), m.kind == 1 ? 1.5 : 0.5) << w << "x" << h << " " << m.name;
    }
  }
}

// Coefficients beyond the output size never matter.
TEST(Idct, ScaledKernelsIgnoreHigherCoefficients) {
  Limit l;
  std::mt19937 rng(3);
  for (auto [w, h] : AllSizes()) {
    if (w >= 8 && h >= 8) continue;
    IdctKernel k = IdctScaledScalar(w, h);
    Block b = RandomBlock(rng);
    BuildIdctMultipliers(0, b.steps.data(), b.mult.data());
    Block noisy = b;
    for (int i = 0; i < 64; ++i)
      if ((i & 7) >= w || (i >> 3) >= h) noisy.coef[i] = static_cast<int16_t>(rng() % 2000 - 1000);
    Canvas c1, c2;
    k(b.mult.data(), b.coef.data(), c1.rows.data(), Canvas::kCol, l.get());
    k(b.mult.data(), noisy.coef.data(), c2.rows.data(), Canvas::kCol, l.get());
    EXPECT_EQ(c1.bytes, c2.bytes) << w << "x" << h;
  }
}

// Blocks made by `make` (which also builds the multipliers) through the AVX2
// and the plain kernel of every size with a SIMD form, compared bit for bit.
template <typename Make>
void CompareSimdWithPlain(uint32_t seed, int blocks, Make make) {
  Limit l;
  std::mt19937 rng(seed);
  for (auto [w, h] : {std::pair{8, 8}, std::pair{16, 16}, std::pair{16, 8}, std::pair{8, 16}, std::pair{4, 4}}) {
    int method;
    IdctKernel simd = KernelFor(w, h, 0, kCpuAvx2 | kCpuSse2, &method);
    IdctKernel plain = KernelFor(w, h, 0, 0, &method);
    ASSERT_NE(simd, plain);
    for (int n = 0; n < blocks; ++n) {
      Block b = make(rng, n, h);
      Canvas c1, c2;
      plain(b.mult.data(), b.coef.data(), c1.rows.data(), Canvas::kCol, l.get());
      simd(b.mult.data(), b.coef.data(), c2.rows.data(), Canvas::kCol, l.get());
      ASSERT_EQ(c1.bytes, c2.bytes) << w << "x" << h << " block " << n;
      ASSERT_TRUE(c2.GuardsIntact(w, h));
    }
  }
}

// SIMD kernels reproduce the plain ones bit for bit, also on blocks whose
// products overflow 32 bits.
TEST(Idct, SimdMatchesScalar) {
  if (!(CpuFlags() & kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  CompareSimdWithPlain(11, 4000, [](std::mt19937& rng, int n, int) {
    Block b = RandomBlock(rng);
    int kind = n % 8;
    if (kind == 1) b.coef.fill(0);
    if (kind == 2) { b.coef.fill(0); b.coef[0] = static_cast<int16_t>(rng()); }
    if (kind == 3) for (auto& c : b.coef) c = static_cast<int16_t>(rng());
    if (kind == 4) {
      // Extremes: products that overflow, or inputs that fit 16 bits while
      // the first pass's results do not.
      for (auto& c : b.coef) c = (rng() & 1) ? 32767 : -32768;
      b.steps.fill(n % 16 == 4 ? 65535 : 1);
    }
    if (kind == 5) for (auto& s : b.steps) s = static_cast<uint16_t>(rng());
    if (kind == 0 && n % 3 == 0) {
      // Low frequencies only (the inverse DCTs skip the zero quarters):
      // rows 4..7, columns 4..7 or both zero.
      const int mode = (n / 3) % 3;
      for (int i = 0; i < 64; ++i)
        if ((mode != 1 && (i & 7) >= 4) || (mode != 0 && (i >> 3) >= 4)) b.coef[i] = 0;
    }
    if (kind == 6) {
      // Sparse blocks: the DC with one other coefficient, or one column.
      if (n & 8) {
        b.coef.fill(0);
        b.coef[0] = static_cast<int16_t>(rng() % 200);
        b.coef[1 + (n / 16) % 63] = static_cast<int16_t>(rng() % 200 - 100);
      } else {
        for (int i = 8; i < 64; ++i) b.coef[i] = (i % 8 == (n / 16) % 8) ? b.coef[i] : 0;
      }
    }
    if (kind == 7) { b.coef[0] = 32767; b.steps[0] = 65535; for (int i = 8; i < 64; ++i) b.coef[i] = 0; }
    BuildIdctMultipliers(0, b.steps.data(), b.mult.data());
    return b;
  });
}

// The 16-bit SIMD paths are taken for blocks within the table's bounds; at
// the bounds (every coefficient at its largest, all of one sign so that the
// first pass's results peak) and just past them (the 32-bit paths) the
// results stay those of the plain kernels.
TEST(Idct, SimdMatchesScalarAtTheBounds) {
  if (!(CpuFlags() & kCpuAvx2)) GTEST_SKIP() << "no AVX2";
  CompareSimdWithPlain(5, 400, [](std::mt19937& rng, int n, int h) {
    Block b;
    for (auto& step : b.steps) step = static_cast<uint16_t>(1 + rng() % (n % 4 == 0 ? 1400 : 40));
    BuildIdctMultipliers(0, b.steps.data(), b.mult.data());
    uint16_t bound[64];
    std::memcpy(bound, reinterpret_cast<const uint8_t*>(b.mult.data()) +
                           (h == 16 ? kIdctBounds16Offset : kIdctBounds8Offset), sizeof bound);
    for (int i = 0; i < 64; ++i) {
      EXPECT_LE(int64_t{bound[i]} * b.steps[i], i < 8 ? kIdctNarrowRow0 : IdctNarrowRest(h == 16 ? 16 : 8));
      const int sign = n % 3 == 0 ? 1 : n % 3 == 1 ? -1 : (rng() & 1 ? 1 : -1);
      b.coef[i] = static_cast<int16_t>(sign * std::min<int>(bound[i], 32767));
    }
    if (n % 5 == 4) {
      const int i = static_cast<int>(rng() % 64);
      b.coef[i] = static_cast<int16_t>(std::min<int>(bound[i] + 1, 32767));
    }
    return b;
  });
}

}  // namespace
}  // namespace corvel::detail
