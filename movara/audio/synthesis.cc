#include "audio/synthesis.h"

#include <cmath>

#include "player/cpu.h"

namespace movara::detail {

#include "audio/synthesis_window.inc"

namespace {

// 1 / (2 cos((2k + 1) pi / 2N)) for N = 32, 16, 8, 4, 2, at offsets 0, 16,
// 24, 28, 30: the butterflies of Lee's factorisation.
struct DctCoefficients {
  float c[31];
  DctCoefficients() {
    int at = 0;
    for (int n = 32; n >= 2; n /= 2) {
      for (int k = 0; k < n / 2; ++k) c[at++] = static_cast<float>(1.0 / (2.0 * std::cos((2 * k + 1) * M_PI / (2.0 * n))));
    }
  }
};

const DctCoefficients& Coefficients() {
  static const DctCoefficients coefficients;
  return coefficients;
}

constexpr int Offset(int n) { return n == 32 ? 0 : n == 16 ? 16 : n == 8 ? 24 : n == 4 ? 28 : 30; }

// X[m] = sum_k x[k] cos((2k + 1) m pi / 2N): split into the sum and the
// scaled difference of mirrored inputs, transform both halves, interleave.
template <int N>
inline void Dct(const float* in, float* out, const float* c) {
  if constexpr (N == 1) {
    out[0] = in[0];
  } else {
    float g[N / 2], h[N / 2], G[N / 2], H[N / 2];
    for (int k = 0; k < N / 2; ++k) {
      float a = in[k], b = in[N - 1 - k];
      g[k] = a + b;
      h[k] = (a - b) * c[Offset(N) + k];
    }
    Dct<N / 2>(g, G, c);
    Dct<N / 2>(h, H, c);
    for (int m = 0; m < N / 2 - 1; ++m) {
      out[2 * m] = G[m];
      out[2 * m + 1] = H[m] + H[m + 1];
    }
    out[N - 2] = G[N / 2 - 1];
    out[N - 1] = H[N / 2 - 1];
  }
}

struct LinearWindow {
  alignas(32) float d[512];
  LinearWindow() {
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
  Dct<32>(subband, x, Coefficients().c);
  // The 64 matrixed values V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k]
  // follow from the transform by symmetry.
  for (int i = 0; i < 16; ++i) slot[i] = x[16 + i];
  slot[16] = 0.0f;
  for (int i = 17; i < 32; ++i) slot[i] = -x[48 - i];
  for (int i = 32; i < 48; ++i) slot[i] = -x[48 - i];
  for (int i = 48; i < 64; ++i) slot[i] = -x[i - 48];
}

// Output j sums D[j + 32 t] times the value of the step t back: V[j] of it
// for even t, V[32 + j] for odd t. Summing over t for all j at once keeps
// the inner loop straight and its order fixed, so every variant gives the
// same bits.
void WindowScalar(const SynthesisHistory* history, int channels, int pos, int16_t* out, bool half_rate) {
  const float* d = SynthesisWindowLinear();
  for (int ch = 0; ch < channels; ++ch) {
    float acc[32];
    for (int j = 0; j < 32; ++j) acc[j] = 0.0f;
    for (int t = 0; t < 16; ++t) {
      const float* v = history[ch].v[(pos - t) & 15] + (t & 1) * 32;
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

void InitSynthesisDsp(SynthesisDsp* dsp, unsigned cpu_flags) {
  dsp->window = WindowScalar;
  if (cpu_flags & kCpuSse2) dsp->window = WindowSse2;
  if (cpu_flags & kCpuAvx2) dsp->window = WindowAvx2;
  SynthesisWindowLinear();
  Coefficients();
}

}  // namespace movara::detail
