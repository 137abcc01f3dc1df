// SSE2 downsampling, identical to the reference.
#include <emmintrin.h>

#include "dsp/rgb_ycc.h"

namespace corvel::detail {
namespace {

// Sums of horizontally adjacent bytes, as 16-bit lanes.
inline __m128i PairSums(__m128i v) {
  // The mask keeps the even bytes and the shift brings down the odd ones; a sum is at most 510.
  const __m128i low = _mm_set1_epi16(0x00FF);
  return _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
}

}  // namespace

void DownsampleH2V1Sse2(const uint8_t* in, uint8_t* out, uint32_t out_width) {
  // Even lanes add 0 and odd lanes 1, so halves round down and up by turns: a pair sum of 5 gives
  // 2 in an even column, 3 in an odd one.
  const __m128i bias = _mm_set1_epi32(0x00010000);
  uint32_t i = 0;
  for (; i + 16 <= out_width; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    const __m128i sa = _mm_srli_epi16(_mm_add_epi16(PairSums(a), bias), 1);
    const __m128i sb = _mm_srli_epi16(_mm_add_epi16(PairSums(b), bias), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(sa, sb));
  }
  // i is a multiple of 16, so the tail starts in the same phase of the alternating bias as column
  // 0.
  if (i < out_width) DownsampleH2V1Scalar(in + 2 * i, out + i, out_width - i);
}

void DownsampleH2V2Sse2(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width) {
  // Even lanes add 1, odd lanes 2: a sum of 6 gives 1 or 2. The largest result, (1020 + 2) >> 2,
  // is 255, so the pack never clips.
  const __m128i bias = _mm_set1_epi32(0x00020001);
  uint32_t i = 0;
  for (; i + 16 <= out_width; i += 16) {
    __m128i sums[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + 2 * i + 16 * h));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + 2 * i + 16 * h));
      sums[h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(PairSums(a), PairSums(b)), bias), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(sums[0], sums[1]));
  }
  if (i < out_width) DownsampleH2V2Scalar(in0 + 2 * i, in1 + 2 * i, out + i, out_width - i);
}

}  // namespace corvel::detail
