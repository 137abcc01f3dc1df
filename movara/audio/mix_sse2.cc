// The mix with eight samples a step: the product with the volume is formed
// in 32 bits and truncated toward zero as the reference divides, and the
// saturating add holds the sum to 16 bits as the reference clamps it.
#include <emmintrin.h>

#include "audio/mix.h"

namespace movara::detail {

namespace {

inline __m128i Swap(__m128i x) { return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)); }

// s * volume / 128, truncated toward zero, for eight samples.
inline __m128i Scale(__m128i s, __m128i volume) {
  __m128i lo = _mm_mullo_epi16(s, volume);
  __m128i hi = _mm_mulhi_epi16(s, volume);
  __m128i p0 = _mm_unpacklo_epi16(lo, hi);
  __m128i p1 = _mm_unpackhi_epi16(lo, hi);
  const __m128i bias = _mm_set1_epi32(kMixMaxVolume - 1);
  p0 = _mm_srai_epi32(_mm_add_epi32(p0, _mm_and_si128(_mm_srai_epi32(p0, 31), bias)), 7);
  p1 = _mm_srai_epi32(_mm_add_epi32(p1, _mm_and_si128(_mm_srai_epi32(p1, 31), bias)), 7);
  return _mm_packs_epi32(p0, p1);  // within 16 bits: |s| * 128 / 128 at most
}

template <bool kSwap, bool kScale>
void Run(uint8_t* dst, const uint8_t* src, int samples, __m128i volume) {
  for (int i = 0; i + 8 <= samples; i += 8) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 2 * i));
    if (kSwap) {
      s = Swap(s);
      d = Swap(d);
    }
    if (kScale) s = Scale(s, volume);
    __m128i r = _mm_adds_epi16(d, s);
    if (kSwap) r = Swap(r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), r);
  }
}

}  // namespace

void MixS16Sse2(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian) {
  if (volume <= 0 || bytes <= 0) return;
  if (volume > kMixMaxVolume) volume = kMixMaxVolume;
  const int samples = bytes / 2;
  const int body = samples & ~7;
  const __m128i v = _mm_set1_epi16(static_cast<int16_t>(volume));
  const bool scale = volume < kMixMaxVolume;
  if (big_endian) {
    scale ? Run<true, true>(dst, src, body, v) : Run<true, false>(dst, src, body, v);
  } else {
    scale ? Run<false, true>(dst, src, body, v) : Run<false, false>(dst, src, body, v);
  }
  MixS16(dst + 2 * body, src + 2 * body, bytes - 2 * body, volume, big_endian);
}

}  // namespace movara::detail
