// The windowing step with four lanes: the same products summed in the same
// order as the reference, so the same bits.
#include <emmintrin.h>

#include "audio/synthesis.h"

namespace movara::detail {

namespace {

// 32 sums of one channel to rounded, clipped 32-bit lanes.
inline void Accumulate(const SynthesisHistory* h, int pos, const float* d, __m128i* out) {
  __m128 acc[8];
  for (int i = 0; i < 8; ++i) acc[i] = _mm_setzero_ps();
  for (int t = 0; t < 16; ++t) {
    const float* v = h->v[(pos - t) & 15] + (t & 1) * 32;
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

void WindowSse2(const SynthesisHistory* history, int channels, int pos, int16_t* out, bool half_rate) {
  if (half_rate) {
    WindowScalar(history, channels, pos, out, half_rate);
    return;
  }
  const float* d = SynthesisWindowLinear();
  __m128i l[8];
  Accumulate(&history[0], pos, d, l);
  if (channels == 1) {
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), _mm_packs_epi32(l[2 * i], l[2 * i + 1]));
    }
    return;
  }
  __m128i r[8];
  Accumulate(&history[1], pos, d, r);
  for (int i = 0; i < 4; ++i) {
    __m128i left = _mm_packs_epi32(l[2 * i], l[2 * i + 1]);
    __m128i right = _mm_packs_epi32(r[2 * i], r[2 * i + 1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_unpacklo_epi16(left, right));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i + 8), _mm_unpackhi_epi16(left, right));
  }
}

}  // namespace movara::detail
