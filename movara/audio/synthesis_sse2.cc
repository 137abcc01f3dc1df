// The windowing step with four lanes: the same products summed in the same
// order as the reference, so the same bits.
#include <emmintrin.h>

#include <cstring>

#include "audio/lee_dct.h"
#include "audio/synthesis.h"

namespace movara::detail {

namespace {

typedef float v4sf __attribute__((vector_size(16)));

// 32 sums of one channel to rounded, clipped 32-bit lanes.
inline void Accumulate(const float* newest, const float* d, __m128i* out) {
  __m128 acc[8];
  for (int i = 0; i < 8; ++i) acc[i] = _mm_setzero_ps();
  for (int t = 0; t < 16; ++t) {
    const float* v = newest - 64 * t + (t & 1) * 32;
    const float* w = d + 32 * t;
    for (int i = 0; i < 8; ++i) acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_load_ps(w + 4 * i), _mm_load_ps(v + 4 * i)));
  }
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 hi = _mm_set1_ps(32767.0f);
  const __m128 lo = _mm_set1_ps(-32768.0f);
  for (int i = 0; i < 8; ++i) {
    __m128 x = _mm_min_ps(_mm_max_ps(_mm_mul_ps(acc[i], scale), lo), hi);
    out[i] = _mm_cvtps_epi32(x);  // round to nearest even, as the reference
  }
}

}  // namespace

void WindowSse2(const float* const* newest, int channels, int16_t* out, bool half_rate) {
  if (half_rate) {
    WindowScalar(newest, channels, out, half_rate);
    return;
  }
  const float* d = SynthesisWindowLinear();
  __m128i l[8];
  Accumulate(newest[0], d, l);
  if (channels == 1) {
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packs_epi32(l[2 * i], l[2 * i + 1]));
    }
    return;
  }
  __m128i r[8];
  Accumulate(newest[1], d, r);
  for (int i = 0; i < 4; ++i) {
    __m128i left = _mm_packs_epi32(l[2 * i], l[2 * i + 1]);
    __m128i right = _mm_packs_epi32(r[2 * i], r[2 * i + 1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_unpacklo_epi16(left, right));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i + 8), _mm_unpackhi_epi16(left, right));
  }
}

// 4 steps at a time, one per lane.
void MatrixSse2(const float* subband, int stride, int count, float* rows) {
  const float* c = LeeDctCoefficients();
  for (int s0 = 0; s0 < count; s0 += 4) {
    v4sf in[32], x[32];
    for (int k = 0; k < 32; ++k) std::memcpy(&in[k], subband + k * stride + s0, sizeof in[k]);
    LeeDct<32>(in, x, c);
    alignas(32) float lane[32][4];
    std::memcpy(lane, x, sizeof lane);
    for (int l = 0; l < 4; ++l) StoreMatrixed([&](int m) { return lane[m][l]; }, rows + 64 * (s0 + l));
  }
}

}  // namespace movara::detail
