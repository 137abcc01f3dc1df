// The mask of a block's non-zero coefficients with SSE2 (part of every
// x86-64 processor).
#ifndef CORVEL_DSP_X86_NONZERO_MASK_SSE2_H
#define CORVEL_DSP_X86_NONZERO_MASK_SSE2_H

#include <emmintrin.h>

#include <cstdint>

namespace corvel::detail {

// Bit i of the result: coefficient i (natural order) is non-zero.
[[gnu::always_inline]] inline uint64_t NonzeroMaskSse2(const int16_t* block) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * i);
  }
  return ~zeros;
}

}  // namespace corvel::detail

#endif  // CORVEL_DSP_X86_NONZERO_MASK_SSE2_H
