// The synthesis and mixing kernels: every instruction-set variant against
// the reference, bit for bit, and the matrixing against its defining sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/layer12.h"
#include "audio/mix.h"
#include "audio/synthesis.h"
#include "base/cpu.h"

namespace {

using namespace movara::detail;

// Ties each kernel pair to the CPU flag it needs. The tests skip an entry whose flag CpuFlags()
// lacks, since running it would execute instructions the processor doesn't have.
struct Variant {
  const char* name;
  unsigned flag;
  WindowKernel kernel;
  MatrixKernel matrix;
};

const Variant kVariants[] = {{"sse2", kCpuSse2, WindowSse2, MatrixSse2}, {"avx2", kCpuAvx2, WindowAvx2, MatrixAvx2}};

// 16 steps of history per channel; the newest is the last row.
struct History {
  // The kernels get a pointer to the last row, v[15], and reach older steps at lower addresses, so
  // row 15 - t is the step t back.
  alignas(32) float v[16][64];
};

enum class Fill { kRandom, kZero, kHuge, kTiny };

// Draws from the caller's generator, so with the fixed seed each call continues one repeatable
// sequence; kZero draws nothing and leaves the generator where it was.
void FillHistory(History* h, Fill fill, std::mt19937* rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& step : h->v) {
    for (float& x : step) {
      switch (fill) {
        case Fill::kRandom: x = u(*rng); break;
        case Fill::kZero: x = 0; break;
        case Fill::kHuge: x = u(*rng) * 40.0f; break;   // far past full scale: clipping
        case Fill::kTiny: x = u(*rng) * 1e-4f; break;  // near the rounding steps
      }
    }
  }
}

TEST(AudioDspTest, WindowVariantsMatchTheReferenceBitForBit) {
  std::mt19937 rng(7);
  for (const Variant& v : kVariants) {
    if (!(CpuFlags() & v.flag)) continue;
    for (Fill fill : {Fill::kRandom, Fill::kZero, Fill::kHuge, Fill::kTiny}) {
      for (int channels = 1; channels <= 2; ++channels) {
        for (bool half : {false, true}) {
          for (int round = 0; round < 3; ++round) {
            History h[2];
            FillHistory(&h[0], fill, &rng);
            FillHistory(&h[1], fill, &rng);
            const float* newest[2] = {h[0].v[15], h[1].v[15]};
            // Guard samples around the output catch stray stores.
            std::vector<int16_t> want(64 + 16, 0x5A5A), got(64 + 16, 0x5A5A);
            // Output starts 8 samples in. The largest case, 32 samples for 2 channels, fills
            // indices 8 to 71 and still leaves 8 guards behind it.
            WindowScalar(newest, channels, want.data() + 8, half);
            v.kernel(newest, channels, got.data() + 8, half);
            ASSERT_EQ(want, got) << v.name << " channels " << channels << " half " << half;
            // Half rate yields 16 samples per channel instead of 32. The two guard checks below
            // are needed besides the comparison, which would also pass if both kernels strayed in
            // the same way.
            int written = (half ? 16 : 32) * channels;
            EXPECT_EQ(got[8 + written], 0x5A5A);
            EXPECT_EQ(got[7], 0x5A5A);
          }
        }
      }
    }
  }
}

TEST(AudioDspTest, HugeSumsClipInsteadOfWrapping) {
  History h = {};
  // A large positive value in every tap with the window's sign gives a sum
  // far above full scale at every output.
  const float* d = SynthesisWindowLinear();
  for (int t = 0; t < 16; ++t) {
    // Odd steps back are read from the upper 32 values of their row, even ones from the lower 32:
    // t = 3 sets row 12, columns 32 to 63, by the signs of d[96] to d[127]. With matching signs no
    // product is negative, so nothing cancels.
    for (int j = 0; j < 32; ++j) h.v[15 - t][(t & 1) * 32 + j] = d[j + 32 * t] >= 0 ? 50.0f : -50.0f;
  }
  const float* newest[1] = {h.v[15]};
  int16_t out[32];
  WindowScalar(newest, 1, out, false);
  for (int16_t s : out) EXPECT_EQ(s, 32767);
  for (const Variant& v : kVariants) {
    if (!(CpuFlags() & v.flag)) continue;
    v.kernel(newest, 1, out, false);
    for (int16_t s : out) EXPECT_EQ(s, 32767) << v.name;
  }
}

TEST(AudioDspTest, MatrixVariantsMatchTheReferenceBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  SubbandFrame frame;
  for (auto& ch : frame.s) {
    for (auto& sb : ch) {
      for (float& x : sb) x = u(rng);
    }
  }
  for (const Variant& v : kVariants) {
    if (!(CpuFlags() & v.flag)) continue;
    // 18 is a multiple of neither 4 nor 8, and 12 and 36 not of 8, so a kernel working in such
    // groups has leftover steps to handle. Each step yields 64 floats, so 12 steps compare 768.
    for (int count : {12, 18, 36}) {
      std::vector<float> want(64 * kMaxSteps, 7.0f), got(64 * kMaxSteps, 7.0f);
      MatrixScalar(&frame.s[0][0][0], kMaxSteps, count, want.data());
      v.matrix(&frame.s[0][0][0], kMaxSteps, count, got.data());
      ASSERT_TRUE(std::equal(want.begin(), want.begin() + 64 * count, got.begin())) << v.name << " " << count;
    }
  }
}

TEST(AudioDspTest, MatrixingEqualsItsDefinition) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int trial = 0; trial < 20; ++trial) {
    float s[32];
    for (float& x : s) x = u(rng);
    float slot[64];
    Matrix32(s, slot);
    for (int i = 0; i < 64; ++i) {
      double want = 0;
      // Summed in double, so the tolerance is there for the float kernel. Two outputs are easy to
      // check by hand: at i = 16 every cosine is 0, and at i = 48 every one is -1, giving minus
      // the sum of the inputs.
      for (int k = 0; k < 32; ++k) want += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * s[k];
      EXPECT_NEAR(slot[i], want, 2e-5) << "V[" << i << "]";
    }
  }
}

TEST(AudioDspTest, WindowTableIsTheStandardsSymmetricWindow) {
  // Row 0 holds D[0], D[32], ... D[480].
  const float row0[10] = {0, -0.000443f, 0.003250f, -0.007004f, 0.031082f, -0.078629f, 0.100311f, -0.572037f,
                          1.144989f, 0.572037f};
  for (int t = 0; t < 10; ++t) EXPECT_NEAR(kSynthesisWindow[0][t], row0[t], 1e-6) << t;
  const float* d = SynthesisWindowLinear();
  // Pairs each tap with its mirror: i = 32 expects d[480] == -d[32], while i = 64 expects d[448]
  // == d[64]. The middle tap, d[256], is its own mirror and stays outside the loop.
  for (int i = 1; i < 256; ++i) {
    // Odd about the middle, except every 64th tap, which is even.
    EXPECT_EQ(d[512 - i], i % 64 == 0 ? d[i] : -d[i]) << i;
    EXPECT_NEAR(d[i] * 65536.0f, std::round(d[i] * 65536.0f), 1e-3) << "taps are multiples of 2^-16";
  }
}

TEST(AudioDspTest, BitReaderNeverReadsPastItsLimit) {
  uint8_t buf[4 + 8] = {0xAB, 0xCD, 0xEF, 0x12};
  std::memset(buf + 4, 0xFF, 8);  // spare bytes that must not show up
  BitReader bits(buf, 4);
  EXPECT_EQ(bits.Get(4), 0xAu);
  // This read starts in the middle of a byte: the low half of 0xAB, then 0xCD, then the high half
  // of 0xEF.
  EXPECT_EQ(bits.Get(16), 0xBCDEu);
  EXPECT_EQ(bits.Get(16), 0xF120u);  // 8 bits left, then zeros
  // A read wholly past the limit gives 0; the 0xFF spare bytes would make it 0xFFFF.
  EXPECT_EQ(bits.Get(16), 0u);
}

struct MixVariant {
  const char* name;
  unsigned flag;
  MixKernel kernel;
};

const MixVariant kMixVariants[] = {{"sse2", kCpuSse2, MixS16Sse2}, {"avx2", kCpuAvx2, MixS16Avx2}};

TEST(AudioDspTest, MixVariantsMatchTheReferenceBitForBit) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  // Full-scale samples of both signs drive the sums into saturation; the
  // lengths cover the vector bodies, their tails and a trailing odd byte;
  // the offsets leave the buffers unaligned.
  const int volumes[] = {-5, 0, 1, 37, 64, 100, 127, 128, 129, 1000};
  const int lengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 4607, 4608};
  for (const MixVariant& v : kMixVariants) {
    if (!(CpuFlags() & v.flag)) continue;
    for (bool big_endian : {false, true}) {
      for (int volume : volumes) {
        for (int bytes : lengths) {
          for (int offset : {0, 1}) {
            // The source has one extra byte so that exactly one of the two buffers is shifted:
            // offset 0 moves the source by a byte, offset 1 the destination. The 8 spare
            // destination bytes reveal writes past the end.
            std::vector<uint8_t> src(bytes + 1), want(bytes + 8 + offset), got;
            for (uint8_t& b : src) b = static_cast<uint8_t>(byte(rng));
            for (uint8_t& b : want) b = static_cast<uint8_t>(byte(rng));
            // Mixing adds to what the destination holds, so both kernels must start from the same
            // random contents.
            got = want;
            MixS16(want.data() + offset, src.data() + 1 - offset, bytes, volume, big_endian);
            v.kernel(got.data() + offset, src.data() + 1 - offset, bytes, volume, big_endian);
            ASSERT_EQ(want, got) << v.name << " volume " << volume << " bytes " << bytes << " offset " << offset
                                 << (big_endian ? " big-endian" : "");
          }
        }
      }
    }
  }
}

TEST(AudioDspTest, MixKernelIsChosenFromTheFlags) {
  MixDsp dsp;
  InitMixDsp(&dsp, 0);
  EXPECT_EQ(dsp.mix, &MixS16) << "mask 0 gives the reference";
  InitMixDsp(&dsp, CpuFlags());
  // AVX2 is tested first because a processor with both flags must get that kernel; with neither
  // flag, nothing further is checked.
  if (CpuFlags() & kCpuAvx2) {
    EXPECT_EQ(dsp.mix, &MixS16Avx2);
  } else if (CpuFlags() & kCpuSse2) {
    EXPECT_EQ(dsp.mix, &MixS16Sse2);
  }
}

}  // namespace
