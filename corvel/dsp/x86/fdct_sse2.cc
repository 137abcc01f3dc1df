// SSE2 quantizer, identical to the reference (see the AVX2 variant for why a
// single-precision division is exact here).
#include <emmintrin.h>

#include "dsp/fdct.h"

namespace corvel::detail {

void QuantizeIntSse2(int16_t* out, const int32_t* workspace, const int32_t* divisors) {
  for (int i = 0; i < 64; i += 8) {
    __m128i res[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(workspace + i + 4 * h));
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(divisors + i + 4 * h));
      const __m128i sign = _mm_srai_epi32(x, 31);
      const __m128i mag = _mm_sub_epi32(_mm_xor_si128(x, sign), sign);
      const __m128i n = _mm_add_epi32(mag, _mm_srai_epi32(q, 1));
      const __m128i quot = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(n), _mm_cvtepi32_ps(q)));
      res[h] = _mm_sub_epi32(_mm_xor_si128(quot, sign), sign);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(res[0], res[1]));
  }
}

}  // namespace corvel::detail
