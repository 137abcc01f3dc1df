// The windowing step with eight lanes (multiply, then add: no fused
// multiply-add, so the bits stay those of the reference).
#include <immintrin.h>

#include <cstring>

#include "audio/lee_dct.h"
#include "audio/synthesis.h"

namespace movara::detail {

namespace {

typedef float v8sf __attribute__((vector_size(32)));

inline void Accumulate(const float* newest, const float* d, __m256i* out) {
  __m256 acc[4];
  for (int i = 0; i < 4; ++i) acc[i] = _mm256_setzero_ps();
  for (int t = 0; t < 16; ++t) {
    const float* v = newest - 64 * t + (t & 1) * 32;
    const float* w = d + 32 * t;
    for (int i = 0; i < 4; ++i) {
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(_mm256_load_ps(w + 8 * i), _mm256_load_ps(v + 8 * i)));
    }
  }
  const __m256 scale = _mm256_set1_ps(32768.0f);
  const __m256 hi = _mm256_set1_ps(32767.0f);
  const __m256 lo = _mm256_set1_ps(-32768.0f);
  for (int i = 0; i < 4; ++i) {
    __m256 x = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(acc[i], scale), lo), hi);
    out[i] = _mm256_cvtps_epi32(x);
  }
}

// Packs 16 lanes (two vectors) into 16 int16 in order.
inline __m256i Pack(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

}  // namespace

void WindowAvx2(const float* const* newest, int channels, int16_t* out, bool half_rate) {
  if (half_rate) {
    WindowScalar(newest, channels, out, half_rate);
    return;
  }
  const float* d = SynthesisWindowLinear();
  __m256i l[4];
  Accumulate(newest[0], d, l);
  if (channels == 1) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Pack(l[0], l[1]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), Pack(l[2], l[3]));
    return;
  }
  __m256i r[4];
  Accumulate(newest[1], d, r);
  for (int i = 0; i < 2; ++i) {
    __m256i left = Pack(l[2 * i], l[2 * i + 1]);    // samples 16i .. 16i + 15
    __m256i right = Pack(r[2 * i], r[2 * i + 1]);
    __m256i lo = _mm256_unpacklo_epi16(left, right);  // lanes: 0-3 | 8-11
    __m256i hi = _mm256_unpackhi_epi16(left, right);  // lanes: 4-7 | 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// 8 steps at a time, one per lane; a rest of up to 4 steps (a layer III
// granule is 18) goes 4 at a time.
void MatrixAvx2(const float* subband, int stride, int count, float* rows) {
  const float* c = LeeDctCoefficients();
  int s0 = 0;
  for (; count - s0 > 4; s0 += 8) {
    v8sf in[32], x[32];
    for (int k = 0; k < 32; ++k) std::memcpy(&in[k], subband + k * stride + s0, sizeof in[k]);
    LeeDct<32>(in, x, c);
    alignas(32) float lane[32][8];
    std::memcpy(lane, x, sizeof lane);
    for (int l = 0; l < 8; ++l) StoreMatrixed([&](int m) { return lane[m][l]; }, rows + 64 * (s0 + l));
  }
  if (s0 < count) MatrixSse2(subband + s0, stride, count - s0, rows + 64 * s0);
}

}  // namespace movara::detail
