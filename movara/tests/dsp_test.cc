// Every faster kernel against its reference, bit for bit, on random and
// extreme inputs, for each instruction set this machine has.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/cpu.h"
#include "video/dsp.h"
#include "video/video_state.h"

namespace {

using namespace movara::detail;

// One instruction set under test. All bits in `flags` must be present on the machine, or the case
// is skipped.
struct FlagSet {
  const char* name;
  unsigned flags;
};

class DspTest : public ::testing::TestWithParam<FlagSet> {
 protected:
  void SetUp() override {
    SetCpuFlagsMask(~0u);
    if ((CpuFlags() & GetParam().flags) != GetParam().flags) GTEST_SKIP() << "not on this machine";
    // Flags of 0 select the reference kernels, and the case's flags select the ones to be checked
    // against them. Each test calls both tables with identical input.
    InitVideoDsp(&ref_, 0);
    InitVideoDsp(&fast_, GetParam().flags);
  }
  VideoDsp ref_{}, fast_{};
  // The seed is fixed and each test gets a fresh fixture, so a failing trial number comes back
  // with the same data on the next run.
  std::mt19937 rng_{1234};
};

TEST_P(DspTest, InverseDctMatches) {
  alignas(32) int16_t a[64], b[64];
  // The five kinds take turns, 800 trials each. The dense and extreme ones push intermediate sums
  // towards overflow; the sparse and low-frequency ones can reach shortcuts for mostly empty
  // blocks.
  for (int trial = 0; trial < 4000; ++trial) {
    int kind = trial % 5;
    for (int i = 0; i < 64; ++i) {
      int v = 0;
      switch (kind) {
        case 0: v = int(rng_() % 4096) - 2048; break;                      // full range
        case 1: v = (rng_() % 6 == 0) ? int(rng_() % 512) - 256 : 0; break;  // sparse, as streams are
        case 2: v = i == 0 ? int(rng_() % 4096) - 2048 : 0; break;          // DC only
        case 3: v = (rng_() & 1) ? 2047 : -2048; break;                     // extremes
        default: v = i < 3 ? int(rng_() % 64) - 32 : 0; break;
      }
      a[i] = b[i] = static_cast<int16_t>(v);
    }
    ref_.idct(a);
    fast_.idct(b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "trial " << trial;
  }
}

TEST_P(DspTest, BlockWritesMatchAndClearTheBlock) {
  using Kernel = void (*)(int16_t*, uint8_t*, int);
  struct Pair {
    Kernel ref, fast;
    // Set for kernels that may assume coefficients 1 to 63 are zero; the loop below then fills in
    // the DC alone.
    bool dc_only;
  } pairs[] = {{ref_.idct_put, fast_.idct_put, false},
               {ref_.idct_add, fast_.idct_add, false},
               {ref_.dc_put, fast_.dc_put, true},
               {ref_.dc_add, fast_.dc_add, true}};
  alignas(32) int16_t a_block[64], b_block[64];
  // Ten rows of 16 bytes. The 8x8 block goes to row 1, column 4, which leaves a row above and
  // below and 4 bytes on each side to reveal stray writes.
  alignas(16) uint8_t a[16 * 10], b[16 * 10];
  for (const Pair& p : pairs) {
    for (int trial = 0; trial < 500; ++trial) {
      for (int i = 0; i < 64; ++i) {
        int v = (p.dc_only && i > 0) ? 0 : int(rng_() % 4096) - 2048;
        // Odd trials drop about three in four of the coefficients, on top of whatever shape the
        // lines below impose.
        if (!p.dc_only && trial % 2 && rng_() % 4) v = 0;
        // Blocks coded in their first row only, or first column only, take
        // shortcuts that must give the full transform's pixels.
        if (!p.dc_only && trial % 5 == 1 && i >= 8) v = 0;
        if (!p.dc_only && trial % 5 == 3 && (i & 7) != 0) v = 0;
        // Leaves only the DC and the first horizontal and vertical coefficients. Trials ending in
        // 7 have remainder 2 modulo 5, so this never coincides with the row or column cases.
        if (!p.dc_only && trial % 10 == 7 && i != 0 && i != 1 && i != 8) v = 0;
        a_block[i] = b_block[i] = static_cast<int16_t>(v);
      }
      // The destination is random because the adding kernels read it as well as write it.
      for (int i = 0; i < 160; ++i) a[i] = b[i] = static_cast<uint8_t>(rng_());
      p.ref(a_block, a + 16 + 4, 16);
      p.fast(b_block, b + 16 + 4, 16);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "bytes around the block stay untouched too";
      // The kernel has to hand the coefficient block back zeroed, so that nothing of it is left
      // for the next block.
      for (int i = 0; i < 64; ++i) ASSERT_EQ(0, b_block[i]);
    }
  }
}

TEST_P(DspTest, PredictionsMatch) {
  constexpr int kStride = 48;
  // Interpolating a 16x16 block can need a 17th row and column. From offset 3 that reaches column
  // 19 and row 16, inside the 48x20 buffer.
  uint8_t src[kStride * 20];
  uint8_t a[kStride * 20], b[kStride * 20];
  for (int trial = 0; trial < 200; ++trial) {
    // Every third trial uses only 0 and 255, where rounding and saturation mistakes in the
    // averages are largest.
    for (uint8_t& v : src) v = static_cast<uint8_t>(trial % 3 == 0 ? (rng_() & 1) * 255 : rng_());
    for (int size = 0; size < 2; ++size) {
      for (int half = 0; half < 4; ++half) {
        for (int average = 0; average < 2; ++average) {
          // The averaging kernels mix this pattern into their result. It also fills the area
          // around the block, so the comparison of the whole buffer catches writes outside it.
          for (int i = 0; i < kStride * 20; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
          int h = size == 0 ? 16 : 8;
          PredictFn r = average ? ref_.avg[size][half] : ref_.put[size][half];
          PredictFn f = average ? fast_.avg[size][half] : fast_.put[size][half];
          r(a + kStride, kStride, src + 3, kStride, h);
          f(b + kStride, kStride, src + 3, kStride, h);
          ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "size " << size << " half " << half << " avg " << average;
        }
      }
    }
  }
}

TEST_P(DspTest, ChromaPairPredictionsMatch) {
  constexpr int kStride = 40;
  uint8_t src_cb[kStride * 12], src_cr[kStride * 12];
  uint8_t a[2][kStride * 12], b[2][kStride * 12];
  for (int trial = 0; trial < 100; ++trial) {
    for (int i = 0; i < kStride * 12; ++i) {
      src_cb[i] = static_cast<uint8_t>(trial % 3 == 0 ? (rng_() & 1) * 255 : rng_());
      src_cr[i] = static_cast<uint8_t>(rng_());
    }
    for (int half = 0; half < 4; ++half) {
      for (int average = 0; average < 2; ++average) {
        for (int p = 0; p < 2; ++p) {
          // The two planes get backgrounds that differ by one.
          for (int i = 0; i < kStride * 12; ++i) a[p][i] = b[p][i] = static_cast<uint8_t>(i * 5 + p);
        }
        PredictPairFn r = average ? ref_.chroma_avg[half] : ref_.chroma_put[half];
        PredictPairFn f = average ? fast_.chroma_avg[half] : fast_.chroma_put[half];
        // The odd source offset and the destination at column 2 give the kernels addresses without
        // any 16-byte alignment.
        r(a[0] + kStride + 2, a[1] + kStride + 2, kStride, src_cb + 1, src_cr + 1, kStride);
        f(b[0] + kStride + 2, b[1] + kStride + 2, kStride, src_cb + 1, src_cr + 1, kStride);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "half " << half << " avg " << average;
        // And each plane as the single-block reference has it.
        uint8_t one[kStride * 12];
        // Must repeat the background of plane 1 above, i * 5 + 1, because the comparison with a[1]
        // covers the bytes around the block too.
        for (int i = 0; i < kStride * 12; ++i) one[i] = static_cast<uint8_t>(i * 5 + 1);
        (average ? ref_.avg[1][half] : ref_.put[1][half])(one + kStride + 2, kStride, src_cr + 1, kStride, 8);
        ASSERT_EQ(0, std::memcmp(one, a[1], sizeof one));
      }
    }
  }
}

TEST_P(DspTest, CoefficientDecodersMatchOnRandomBits) {
  VideoDecoderState* a = NewDecoderState(4096, nullptr, nullptr);
  VideoDecoderState* b = NewDecoderState(4096, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  for (int trial = 0; trial < 3000; ++trial) {
    for (size_t i = 0; i < 4096; ++i) {
      // Sparse ones make plausible codes: long runs of zeros are escapes
      // and long codes, dense bits short codes.
      uint8_t v = static_cast<uint8_t>(rng_());
      // Anding two random bytes leaves each bit set with a chance of one in four.
      if (trial % 3 == 0) v &= static_cast<uint8_t>(rng_());
      a->bits.buffer[i] = b->bits.buffer[i] = v;
    }
    for (VideoDecoderState* s : {a, b}) {
      // Starts at any of the first 64 bit positions, so codes begin at all offsets within a byte.
      // Each state draws its own number here, which is why b's is copied to a after the loop.
      s->bits.position = rng_() % 64;
      s->bits.valid = 4096 * 8;
      s->mb_intra = trial & 1;
      s->mb_address = 5;
      // Either the macroblock just before number 5 was intra, or none near it was, so both ways of
      // treating the DC prediction can occur.
      s->past_intra_address = (trial & 2) ? 4 : -2;
      // Runs through 1 to 31: trial 30 gives 31, and trial 31 starts again at 1.
      s->quantizer_scale = 1 + trial % 31;
      s->dc_y = s->dc_cb = s->dc_cr = 1024;
    }
    a->bits.position = b->bits.position;
    int index = trial % 6;
    bool dc_a = false, dc_b = false;
    int na = ref_.coefficients(a, index, &dc_a);
    int nb = fast_.coefficients(b, index, &dc_b);
    ASSERT_EQ(na, nb) << "trial " << trial;
    ASSERT_EQ(dc_a, dc_b);
    // Equal coefficients are not enough: a decoder that took a different number of bits would
    // misread everything that follows.
    ASSERT_EQ(a->bits.position, b->bits.position);
    ASSERT_EQ(0, std::memcmp(a->block, b->block, sizeof a->block));
    ASSERT_EQ(a->dc_y + a->dc_cb + a->dc_cr, b->dc_y + b->dc_cb + b->dc_cr);
    // Clears the coefficients so that leftovers of this trial cannot reach the next one.
    std::memset(a->block, 0, sizeof a->block);
    std::memset(b->block, 0, sizeof b->block);
  }
  FreeDecoderState(a);
  FreeDecoderState(b);
}

INSTANTIATE_TEST_SUITE_P(Isa, DspTest,
                         ::testing::Values(FlagSet{"sse2", kCpuSse2}, FlagSet{"avx2", kCpuSse2 | kCpuAvx2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Known values of the reference transform.
TEST(IdctTest, DcOnlyAndFlatBlocks) {
  alignas(32) int16_t block[64] = {};
  // A block with only a DC becomes flat at an eighth of it: 1032 / 8 = 129. Below, -12 / 8 = -1.5
  // becomes -2.
  block[0] = 1032;  // DC of 129 after the level shift
  IdctScalar(block);
  for (int16_t v : block) EXPECT_EQ(129, v);
  int16_t dc[64] = {};
  dc[0] = -12;
  IdctDcOnly(dc);
  for (int16_t v : dc) EXPECT_EQ(-2, v);  // halves round away from zero
}

}  // namespace
