/*
 * Turns the 18 spectral values of one subband into 18 time samples and carries the second half of
 * each transform over to the next granule. InitHybridDsp picks one kernel from the CPU flags and
 * builds the folded tables that the vector kernels read. Those tables come from the same cosines
 * and windows HybridReference uses. The only state between granules is the caller's overlap array,
 * so a subband's granules must be decoded in order.
 */
#include "audio/layer3_hybrid.h"

#include <initializer_list>

#include "audio/layer3_tables.h"
#include "base/cpu.h"

namespace movara::detail {

void HybridReference(const float* in, int block_type, float* overlap, float* out) {
  const Layer3Tables& t = GetLayer3Tables();
  float z[36];
  if (block_type == 2) {
    for (int i = 0; i < 36; ++i) z[i] = 0.0f;
    for (int w = 0; w < 3; ++w) {
      for (int i = 0; i < 12; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < 6; ++k) sum += in[6 * w + k] * t.cos_short[i][k];
        // The windows start 6 apart but are 12 long, so neighbours add up: z[12..17] takes windows
        // 0 and 1, while z[0..5] and z[30..35] stay 0.
        z[6 + 6 * w + i] += sum * t.window[2][i];
      }
    }
  } else {
    for (int i = 0; i < 36; ++i) {
      float sum = 0.0f;
      for (int k = 0; k < 18; ++k) sum += in[k] * t.cos_long[i][k];
      z[i] = sum * t.window[block_type][i];
    }
  }
  for (int i = 0; i < 18; ++i) {
    out[i] = z[i] + overlap[i];
    overlap[i] = z[18 + i];
  }
}

const HybridFolded& GetHybridFolded() {
  struct Builder {
    HybridFolded f{};
    Builder() {
      const Layer3Tables& t = GetLayer3Tables();
      for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 12; ++i) f.short_[k][i] = t.window[2][i] * t.cos_short[i][k];
      }
      for (int k = 0; k < 18; ++k) {
        for (int i = 0; i < 8; ++i) {
          f.half[k][i] = t.cos_long[i][k];
          f.half[k][8 + i] = t.cos_long[18 + i][k];
        }
        f.half[k][16] = t.cos_long[8][k];
        f.half[k][17] = t.cos_long[26][k];
      }
      for (int type : {0, 1, 3}) {
        const float* w = t.window[type];
        for (int i = 0; i < 8; ++i) {
          f.win[type][0][i] = w[i];
          f.win[type][1][i] = -w[10 + i];  // out[10 + i] = -w sum[7 - i]
          f.win[type][2][i] = w[18 + i];
          f.win[type][3][i] = w[28 + i];  // overlap[10 + i] = w sum[25 - i]
        }
        f.single[type][0] = w[8];
        f.single[type][1] = -w[9];  // out[9] = -w sum[8]
        f.single[type][2] = w[26];
        f.single[type][3] = w[27];  // overlap[9] = w sum[26]
      }
    }
  };
  static const Builder* b = new Builder;
  return b->f;
}

void InitHybridDsp(HybridDsp* dsp, unsigned cpu_flags) {
  // Later tests override earlier ones, so AVX2 wins when both flags are set.
  dsp->subband = HybridReference;
  if (cpu_flags & kCpuSse2) dsp->subband = HybridSse2;
  if (cpu_flags & kCpuAvx2) dsp->subband = HybridAvx2;
  GetHybridFolded();
}

}  // namespace movara::detail
