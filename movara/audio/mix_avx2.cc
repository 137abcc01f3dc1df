// The mix with sixteen samples a step, in the same steps as the SSE2
// variant: the lane-wise unpacking and packing put the samples back in
// their order.
#include <immintrin.h>

#include "audio/mix.h"

namespace movara::detail {

namespace {

inline __m256i Swap(__m256i x) { return _mm256_or_si256(_mm256_slli_epi16(x, 8), _mm256_srli_epi16(x, 8)); }

// s * volume / 128, truncated toward zero, for sixteen samples.
inline __m256i Scale(__m256i s, __m256i volume) {
  __m256i lo = _mm256_mullo_epi16(s, volume);
  __m256i hi = _mm256_mulhi_epi16(s, volume);
  __m256i p0 = _mm256_unpacklo_epi16(lo, hi);
  __m256i p1 = _mm256_unpackhi_epi16(lo, hi);
  const __m256i bias = _mm256_set1_epi32(kMixMaxVolume - 1);
  p0 = _mm256_srai_epi32(_mm256_add_epi32(p0, _mm256_and_si256(_mm256_srai_epi32(p0, 31), bias)), 7);
  p1 = _mm256_srai_epi32(_mm256_add_epi32(p1, _mm256_and_si256(_mm256_srai_epi32(p1, 31), bias)), 7);
  return _mm256_packs_epi32(p0, p1);  // within 16 bits: |s| * 128 / 128 at most
}

template <bool kSwap, bool kScale>
void Run(uint8_t* dst, const uint8_t* src, int samples, __m256i volume) {
  for (int i = 0; i + 16 <= samples; i += 16) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + 2 * i));
    if (kSwap) {
      s = Swap(s);
      d = Swap(d);
    }
    if (kScale) s = Scale(s, volume);
    __m256i r = _mm256_adds_epi16(d, s);
    if (kSwap) r = Swap(r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), r);
  }
}

}  // namespace

void MixS16Avx2(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian) {
  if (volume <= 0 || bytes <= 0) return;
  if (volume > kMixMaxVolume) volume = kMixMaxVolume;
  const int samples = bytes / 2;
  const int body = samples & ~15;
  const __m256i v = _mm256_set1_epi16(static_cast<int16_t>(volume));
  const bool scale = volume < kMixMaxVolume;
  if (big_endian) {
    scale ? Run<true, true>(dst, src, body, v) : Run<true, false>(dst, src, body, v);
  } else {
    scale ? Run<false, true>(dst, src, body, v) : Run<false, false>(dst, src, body, v);
  }
  MixS16(dst + 2 * body, src + 2 * body, bytes - 2 * body, volume, big_endian);
}

}  // namespace movara::detail
