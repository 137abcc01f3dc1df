// 8 by 8 transpose of 32-bit lanes, for AVX2 kernel files only (internal
// linkage, so each file keeps the copy built with its own flags).
#ifndef CORVEL_DSP_X86_TRANSPOSE_AVX2_H
#define CORVEL_DSP_X86_TRANSPOSE_AVX2_H

#include <immintrin.h>

namespace corvel::detail {
namespace {

// Transposes eight rows of eight 32-bit lanes in place, in three rounds that interleave lanes,
// then pairs, then 128-bit halves; r must point to eight registers, all of which are read before
// the first is written back.
inline void Transpose8x8(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // AVX2 unpacks work within each 128-bit half, so u0 holds column 0 of rows 0 to 3 in its low
  // half and column 4 in its high half.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  // Selector 0x31 joins the high halves, giving columns 4 to 7, as 0x20 joined the low ones for
  // columns 0 to 3.
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

}  // namespace
}  // namespace corvel::detail

#endif  // CORVEL_DSP_X86_TRANSPOSE_AVX2_H
