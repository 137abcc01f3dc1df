/*
 * Checks the forward DCT kernels and the quantizers that consume their output. A double-precision
 * version of the defining formula judges the scalar kernels at each supported size, first on
 * hand-computed blocks and then on random and patterned ones. Hashes pin the scalar results, and
 * the SIMD variants must then match the scalar ones bit for bit, so an error in either layer
 * shows. Every kernel takes row pointers and a start column, and writes 64 coefficients in rows of
 * eight whatever the block size. Random input comes from fixed seeds, so failures repeat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "dsp/fdct.h"

namespace corvel::detail {
namespace {

// A block of up to 16 by 16 samples with its row pointers; the kernels read
// from column `kCol` so that a wrong start column shows.
constexpr unsigned kCol = 3;
// The row pointers point into the object's own samples, so a copied Block would still read the
// original; pass it by reference. The columns around the 16 by 16 area stay zero, and a kernel
// that starts at the wrong column picks them up.
struct Block {
  uint8_t s[16][16 + kCol + 16] = {};
  const uint8_t* rows[16];
  Block() {
    for (int y = 0; y < 16; ++y) rows[y] = s[y];
  }
  uint8_t& at(int x, int y) { return s[y][x + kCol]; }
};

// The squares of each basis function sum to n over its n points, which is why one factor of 1 / (h
// * v) normalizes the two-dimensional transform.
double Basis(int k, int x, int n) {
  return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos((2 * x + 1) * k * M_PI / (2.0 * n));
}

// The defining formula in double precision.
void ExactFdct(Block& b, int h, int v, double* out) {
  for (int i = 0; i < 64; ++i) out[i] = 0;
  // Sides above 8 keep only their eight lowest frequencies, and sides below 8 leave the remaining
  // outputs at zero.
  for (int w = 0; w < std::min(v, 8); ++w) {
    for (int u = 0; u < std::min(h, 8); ++u) {
      double sum = 0;
      for (int y = 0; y < v; ++y)
        for (int x = 0; x < h; ++x) sum += (b.at(x, y) - 128.0) * Basis(u, x, h) * Basis(w, y, v);
      // Makes the DC term 64 times the mean level offset at every size, eight times the usual JPEG
      // coefficient. A flat block of 200 gives (200 - 128) * 64 = 4608 for both 8x8 and 16x16.
      out[8 * w + u] = sum * 64.0 / (h * v);
    }
  }
}

struct Size {
  int h, v;
};
// Squares from 1 to 16 and the 2:1 and 1:2 shapes. 8x8 is absent because the accurate, fast and
// float kernels handle it.
const Size kScaledSizes[] = {{1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},
                             {9, 9},   {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 15},
                             {16, 16}, {16, 8},  {14, 7},  {12, 6},  {10, 5},  {8, 4},   {6, 3},
                             {4, 2},   {2, 1},   {8, 16},  {7, 14},  {6, 12},  {5, 10},  {4, 8},
                             {3, 6},   {2, 4},   {1, 2}};

void FillRandom(Block& b, std::mt19937& rng, int mode) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      uint8_t value;
      // Mode 0 alone draws from the generator. The checkerboard swings between both sample
      // extremes at the highest frequency, and modes 3 and up are flat blocks at the two ends of
      // the range.
      switch (mode) {
        case 0: value = static_cast<uint8_t>(rng()); break;
        case 1: value = static_cast<uint8_t>((x * 17 + y * 29) & 255); break;
        case 2: value = ((x + y) & 1) ? 255 : 0; break;
        case 3: value = 255; break;
        default: value = 0; break;
      }
      b.at(x, y) = value;
    }
}

TEST(Fdct, EdgeCasesOfTheDefinition) {
  Block b;
  int32_t out[64];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) b.at(x, y) = 200;
  FdctAccurateScalar(out, b.rows, kCol);
  EXPECT_EQ(out[0], 4608);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
  ScaledFdctScalar(16, 16)(out, b.rows, kCol);
  EXPECT_EQ(out[0], 4608);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;

  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) b.at(x, y) = 128;
  for (const Size& s : kScaledSizes) {
    // The filler shows whether a small kernel also clears the coefficients it has no frequencies
    // for.
    for (int i = 0; i < 64; ++i) out[i] = 99;
    ScaledFdctScalar(s.h, s.v)(out, b.rows, kCol);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 0) << s.h << "x" << s.v << " at " << i;
  }
  FdctAccurateScalar(out, b.rows, kCol);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0);
  FdctFastScalar(out, b.rows, kCol);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0);
  float f[64];
  FdctFloatScalar(f, b.rows, kCol);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(f[i], 0.0f);

  b.at(0, 0) = 0;
  ScaledFdctScalar(1, 1)(out, b.rows, kCol);
  EXPECT_EQ(out[0], -8192);
  b.at(0, 0) = 255;
  b.at(1, 0) = 0;
  ScaledFdctScalar(2, 1)(out, b.rows, kCol);
  // The offsets are 127 and -128, so DC is -1 * 64 / 2 = -32 and the first AC term is 255 * 32 =
  // 8160.
  EXPECT_EQ(out[0], -32);
  EXPECT_EQ(out[1], 8160);
  for (int i = 2; i < 64; ++i) EXPECT_EQ(out[i], 0);
  b.at(0, 1) = 0;
  ScaledFdctScalar(1, 2)(out, b.rows, kCol);
  EXPECT_EQ(out[0], -32);
  EXPECT_EQ(out[8], 8160);

  // The 16-point basis is symmetric in the table itself, which the vector
  // kernel relies on when it folds mirrored inputs.
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(kFdctBasis16[u][15 - x], (u & 1 ? -1 : 1) * kFdctBasis16[u][x]) << u << "," << x;

  // Unsupported shapes return null, and so does 8x8, which has its own kernels.
  EXPECT_EQ(ScaledFdctScalar(3, 5), nullptr);
  EXPECT_EQ(ScaledFdctScalar(8, 8), nullptr);
}

// Every integer kernel stays within one unit of the definition (the fast
// and float kernels within their own scale), on random and structured blocks.
TEST(Fdct, MatchesTheDefinitionForEverySize) {
  std::mt19937 rng(7);
  Block b;
  double exact[64];
  int32_t out[64];
  for (int mode = 0; mode < 4; ++mode) {
    // The patterned modes give the same block each time, so one round is enough for them.
    for (int rep = 0; rep < (mode == 0 ? 40 : 1); ++rep) {
      FillRandom(b, rng, mode);
      for (const Size& s : kScaledSizes) {
        ExactFdct(b, s.h, s.v, exact);
        ScaledFdctScalar(s.h, s.v)(out, b.rows, kCol);
        for (int i = 0; i < 64; ++i)
          ASSERT_LE(std::fabs(out[i] - exact[i]), 1.0) << s.h << "x" << s.v << " index " << i << " mode " << mode;
      }
      ExactFdct(b, 8, 8, exact);
      FdctAccurateScalar(out, b.rows, kCol);
      // The fixed flow graph rounds at more places than one final rounding.
      for (int i = 0; i < 64; ++i) ASSERT_LE(std::fabs(out[i] - exact[i]), 1.5) << i;
      FdctFastScalar(out, b.rows, kCol);
      float f[64];
      FdctFloatScalar(f, b.rows, kCol);
      for (int i = 0; i < 64; ++i) {
        // The fast and float kernels leave a factor per row and column in their output; it is
        // divided out before comparing with the definition.
        const double scale = kAanScale[i / 8] * kAanScale[i % 8];
        ASSERT_LE(std::fabs(out[i] / scale - exact[i]), 40.0) << i;
        ASSERT_LE(std::fabs(f[i] / scale - exact[i]), 0.05) << i;
      }
    }
  }
}

// Full-size transforms (sides up to 8) invert: a double-precision inverse of
// the kernel's output returns the samples within the kernel's precision.
TEST(Fdct, InverseReturnsTheInput) {
  std::mt19937 rng(11);
  Block b;
  int32_t out[64];
  for (int rep = 0; rep < 20; ++rep) {
    FillRandom(b, rng, 0);
    for (const Size& s : kScaledSizes) {
      // Larger sides have dropped their high frequencies and cannot be inverted.
      if (s.h > 8 || s.v > 8) continue;
      ScaledFdctScalar(s.h, s.v)(out, b.rows, kCol);
      for (int y = 0; y < s.v; ++y)
        for (int x = 0; x < s.h; ++x) {
          double sum = 0;
          for (int w = 0; w < s.v; ++w)
            for (int u = 0; u < s.h; ++u) sum += out[8 * w + u] * Basis(u, x, s.h) * Basis(w, y, s.v);
          ASSERT_NEAR(sum / 64.0 + 128.0, b.at(x, y), 0.2) << s.h << "x" << s.v;
        }
    }
  }
}

// Position matters as well as value, because each word is mixed into the running product. The
// unsigned arithmetic wraps by definition.
uint32_t Hash(const int32_t* v) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < 64; ++i) h = (h ^ static_cast<uint32_t>(v[i])) * 16777619u;
  return h;
}

// Pins the reference arithmetic (rounding and descaling) on fixed blocks, so
// a change of a reference kernel cannot hide behind a matching SIMD change.
TEST(Fdct, KnownOutputsOnFixedBlocks) {
  Block b;
  std::mt19937 rng(3);
  uint32_t got[3][4];
  for (int mode = 0; mode < 3; ++mode) {
    FillRandom(b, rng, mode);
    int32_t out[64];
    FdctAccurateScalar(out, b.rows, kCol);
    got[mode][0] = Hash(out);
    FdctFastScalar(out, b.rows, kCol);
    got[mode][1] = Hash(out);
    float f[64];
    FdctFloatScalar(f, b.rows, kCol);
    // Rounding to 1/1024 turns the float output into integers that can be hashed.
    for (int i = 0; i < 64; ++i) out[i] = static_cast<int32_t>(std::lround(f[i] * 1024));
    got[mode][2] = Hash(out);
    ScaledFdctScalar(16, 16)(out, b.rows, kCol);
    got[mode][3] = Hash(out);
  }
  const uint32_t expected[3][4] = {{654077340u, 1920496639u, 3931116264u, 1996932068u},
                                   {2178674190u, 2406709539u, 224996431u, 501169389u},
                                   {926075964u, 2812176293u, 1259096773u, 3626825397u}};
  for (int mode = 0; mode < 3; ++mode)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[mode][k], expected[mode][k]) << "block " << mode << " kernel " << k;
}

// Each SIMD variant the machine supports equals the reference bit for bit.
TEST(Fdct, SimdMatchesReference) {
  FdctDsp ref;
  InitFdctDsp(&ref, 0);
  const unsigned flag_sets[] = {kCpuSse2, kCpuSse2 | kCpuAvx2};
  std::mt19937 rng(5);
  for (unsigned flags : flag_sets) {
    // Masking and reading back tells whether the machine has all the wanted flags. The full mask
    // returns before the skip, so no path leaves it narrowed.
    SetCpuFlagsMask(flags);
    const unsigned have = CpuFlags();
    SetCpuFlagsMask(~0u);
    if (have != flags) continue;
    FdctDsp simd;
    InitFdctDsp(&simd, flags);
    Block b;
    for (int rep = 0; rep < 300; ++rep) {
      FillRandom(b, rng, rep < 5 ? rep : 0);
      int32_t a[64 + 8], c[64 + 8];
      // The eight extra elements are guards. The comparisons cover all 72, so a SIMD kernel that
      // writes past its 64 outputs is caught.
      for (int i = 0; i < 72; ++i) a[i] = c[i] = 0x5A5A5A5A;
      ref.accurate(a, b.rows, kCol);
      simd.accurate(c, b.rows, kCol);
      ASSERT_EQ(0, memcmp(a, c, sizeof a)) << flags;
      ref.fast(a, b.rows, kCol);
      simd.fast(c, b.rows, kCol);
      ASSERT_EQ(0, memcmp(a, c, sizeof a)) << flags;
      ref.scaled_16x16(a, b.rows, kCol);
      simd.scaled_16x16(c, b.rows, kCol);
      ASSERT_EQ(0, memcmp(a, c, sizeof a)) << flags;
      float fa[64], fc[64];
      ref.floating(fa, b.rows, kCol);
      simd.floating(fc, b.rows, kCol);
      ASSERT_EQ(0, memcmp(fa, fc, sizeof fa)) << flags;

      // Quantizers on the same outputs with divisors from 1 to the largest
      // a 16-bit step can make.
      int32_t divisors[64];
      float recips[64];
      for (int i = 0; i < 64; ++i) {
        const int32_t step = rep % 3 == 0 ? 1 + static_cast<int32_t>(rng() % 32767) : 1 + static_cast<int32_t>(rng() % 255);
        // A divisor of 1 gives the largest quotients. Otherwise the step is multiplied by 8 to
        // cancel the scale of the transform output.
        divisors[i] = rep % 7 == 0 ? 1 : step * 8;
        // The reciprocal also contains the row and column factors, so one multiplication both
        // descales and quantizes.
        recips[i] = static_cast<float>(1.0 / (step * 8.0 * kAanScale[i / 8] * kAanScale[i % 8]));
      }
      // The 16x16 comparison overwrote a, so the accurate output is computed again. Both
      // quantizers then read the same input.
      ref.accurate(a, b.rows, kCol);
      int16_t qa[64 + 8], qc[64 + 8];
      for (int i = 0; i < 72; ++i) qa[i] = qc[i] = 0x5A5A;
      ref.quantize(qa, a, divisors);
      simd.quantize(qc, a, divisors);
      ASSERT_EQ(0, memcmp(qa, qc, sizeof qa)) << flags;
      ref.quantize_float(qa, fa, recips);
      simd.quantize_float(qc, fa, recips);
      ASSERT_EQ(0, memcmp(qa, qc, sizeof qa)) << flags;
    }
  }
}

TEST(Fdct, QuantizerRoundsHalvesAwayFromZero) {
  // With a divisor of 16, 8 is exactly one half and becomes 1, 24 is 1.5 and becomes 2, and 7
  // falls to 0. Negative inputs mirror these.
  int32_t ws[64] = {100, -100, 7, -7, 8, -8, 24, -24};
  int32_t q[64];
  for (int i = 0; i < 64; ++i) q[i] = 16;
  int16_t out[64];
  QuantizeIntScalar(out, ws, q);
  const int16_t expected[8] = {6, -6, 0, 0, 1, -1, 2, -2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

}  // namespace
}  // namespace corvel::detail
