/*
 * Turns subband samples into 16-bit PCM in two passes. SynthesizeFrame matrixes a frame's steps
 * into the history rows behind the 16 kept ones, then windows each step over its own row and the
 * 15 before it, and last moves the newest 16 rows to the front for the next call. Both passes go
 * through the kernel table, which InitSynthesisDsp has to fill beforehand.
 */
#include "audio/synthesis.h"

#include <cmath>
#include <cstring>

#include "audio/lee_dct.h"
#include "base/cpu.h"

namespace movara::detail {

#include "audio/synthesis_window.inc"

// Lays the stages end to end: 16 factors for n = 32, then 8, 4, 2 and 1, which fill the 31 slots
// exactly.
const float* LeeDctCoefficients() {
  struct Table {
    float c[31];
    Table() {
      int at = 0;
      for (int n = 32; n >= 2; n /= 2) {
        for (int k = 0; k < n / 2; ++k) c[at++] = static_cast<float>(1.0 / (2.0 * std::cos((2 * k + 1) * M_PI / (2.0 * n))));
      }
    }
  };
  static const Table table;
  return table.c;
}

namespace {

struct LinearWindow {
  alignas(32) float d[512];
  LinearWindow() {
    // Transposes the table so that the 32 taps of one t are contiguous: row 3, t = 2 lands at
    // d[67].
    for (int j = 0; j < 32; ++j) {
      for (int t = 0; t < 16; ++t) d[j + 32 * t] = kSynthesisWindow[j][t];
    }
  }
};

inline int16_t ToPcm(float sum) {
  float v = sum * 32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  // Round to nearest through the float adder (ties to even).
  v = (v + 12582912.0f) - 12582912.0f;
  return static_cast<int16_t>(v);
}

}  // namespace

const float* SynthesisWindowLinear() {
  static const LinearWindow window;
  return window.d;
}

void Matrix32(const float* subband, float* slot) {
  float x[32];
  LeeDct<32>(subband, x, LeeDctCoefficients());
  StoreMatrixed([&](int m) { return x[m]; }, slot);
}

void MatrixScalar(const float* subband, int stride, int count, float* rows) {
  for (int s = 0; s < count; ++s) {
    float in[32];
    for (int k = 0; k < 32; ++k) in[k] = subband[k * stride + s];
    Matrix32(in, rows + 64 * s);
  }
}

// Output j sums D[j + 32 t] times the value of the step t back: V[j] of it
// for even t, V[32 + j] for odd t. Summing over t for all j at once keeps
// the inner loop straight and its order fixed, so every variant gives the
// same bits.
void WindowScalar(const float* const* newest, int channels, int16_t* out, bool half_rate) {
  const float* d = SynthesisWindowLinear();
  for (int ch = 0; ch < channels; ++ch) {
    float acc[32];
    for (int j = 0; j < 32; ++j) acc[j] = 0.0f;
    for (int t = 0; t < 16; ++t) {
      // For t = 3 this is 192 floats back plus 32, the upper half of the row three steps earlier.
      const float* v = newest[ch] - 64 * t + (t & 1) * 32;
      const float* w = d + 32 * t;
      for (int j = 0; j < 32; ++j) acc[j] += w[j] * v[j];
    }
    if (half_rate) {
      for (int j = 0; j < 16; ++j) out[j * channels + ch] = ToPcm(acc[2 * j]);
    } else {
      for (int j = 0; j < 32; ++j) out[j * channels + ch] = ToPcm(acc[j]);
    }
  }
}

void SynthesizeFrame(const SynthesisDsp& dsp, SynthesisHistory* history, int channels, const SubbandFrame& frame,
                     int steps, int16_t* out, bool half_rate) {
  constexpr int kKept = SynthesisHistory::kKept;
  if (steps > kMaxSteps) steps = kMaxSteps;
  for (int ch = 0; ch < channels; ++ch) dsp.matrix(&frame.s[ch][0][0], kMaxSteps, steps, history[ch].v[kKept]);
  const int per_step = (half_rate ? 16 : 32) * channels;
  for (int s = 0; s < steps; ++s) {
    // With one channel both entries point at history[0], so history[1] is not touched.
    const float* newest[2] = {history[0].v[kKept + s], history[channels - 1].v[kKept + s]};
    dsp.window(newest, channels, out + s * per_step, half_rate);
  }
  for (int ch = 0; ch < channels; ++ch) {
    // After 18 steps rows 18 to 33 become rows 0 to 15. With fewer than 16 steps the two ranges
    // overlap, hence memmove.
    std::memmove(history[ch].v[0], history[ch].v[steps], sizeof history[ch].v[0] * kKept);
  }
}

void InitSynthesisDsp(SynthesisDsp* dsp, unsigned cpu_flags) {
  dsp->window = WindowScalar;
  dsp->matrix = MatrixScalar;
  if (cpu_flags & kCpuSse2) {
    dsp->window = WindowSse2;
    dsp->matrix = MatrixSse2;
  }
  if (cpu_flags & kCpuAvx2) {
    dsp->window = WindowAvx2;
    dsp->matrix = MatrixAvx2;
  }
  // Builds both static tables now, so that the first frame does not pay for it.
  SynthesisWindowLinear();
  LeeDctCoefficients();
}

}  // namespace movara::detail
