// The mask of a block's non-zero coefficients in coefficient order (zigzag
// positions rather than natural indices) with AVX2: the natural flags are
// packed to bytes and put in order by byte shuffles, in place of a table
// lookup per row of the block.
#ifndef CORVEL_DSP_X86_ZIGZAG_MASK_AVX2_H
#define CORVEL_DSP_X86_ZIGZAG_MASK_AVX2_H

#include <immintrin.h>

#include <cstdint>

namespace corvel::detail {

// Byte shuffles for one coefficient order. The packed flags are two
// registers of two lanes each, and a shuffle reads only its own lane: each
// half of the result (positions 0..31 and 32..63) ORs four shuffles, of
// the two registers as they are and with their lanes swapped. A control
// byte with the top bit set gives zero.
struct ZigzagShuffles {
  uint8_t control[2][4][32];
};

// `order[z]` is the natural index (0..63) of zigzag position z, a
// permutation of the block.
inline void MakeZigzagShuffles(const int* order, ZigzagShuffles* s) {
  for (int z = 0; z < 64; ++z) {
    const int n = order[z];
    // Packing the 16-bit flags of natural indices 16g..16g+15 puts index
    // 16g+8h+i in lane h of register g/2, byte 8(g&1)+i.
    const int g = n >> 4, h = (n >> 3) & 1, i = n & 7;
    const int lane = (z >> 4) & 1;
    for (int src = 0; src < 4; ++src) s->control[z >> 5][src][16 * lane + (z & 15)] = 0x80;
    s->control[z >> 5][2 * (g >> 1) + (h != lane)][16 * lane + (z & 15)] = static_cast<uint8_t>(8 * (g & 1) + i);
  }
}

// Bit z of the result: the coefficient at zigzag position z is non-zero.
[[gnu::target("avx2"), gnu::always_inline]] inline uint64_t ZigzagNonzeroAvx2(const int16_t* block,
                                                                             const ZigzagShuffles& s) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i* in = reinterpret_cast<const __m256i*>(block);
  const __m256i* c = reinterpret_cast<const __m256i*>(s.control);
  const __m256i p0 = _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(in), zero),
                                        _mm256_cmpeq_epi16(_mm256_loadu_si256(in + 1), zero));
  const __m256i p1 = _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(in + 2), zero),
                                        _mm256_cmpeq_epi16(_mm256_loadu_si256(in + 3), zero));
  const __m256i q0 = _mm256_permute4x64_epi64(p0, 0x4E);
  const __m256i q1 = _mm256_permute4x64_epi64(p1, 0x4E);
  __m256i half[2];
  for (int r = 0; r < 2; ++r)
    half[r] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(p0, _mm256_loadu_si256(c + 4 * r)),
                                              _mm256_shuffle_epi8(q0, _mm256_loadu_si256(c + 4 * r + 1))),
                              _mm256_or_si256(_mm256_shuffle_epi8(p1, _mm256_loadu_si256(c + 4 * r + 2)),
                                              _mm256_shuffle_epi8(q1, _mm256_loadu_si256(c + 4 * r + 3))));
  const uint64_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(half[0])) |
                         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(half[1]))) << 32;
  return ~zeros;
}

}  // namespace corvel::detail

#endif  // CORVEL_DSP_X86_ZIGZAG_MASK_AVX2_H
