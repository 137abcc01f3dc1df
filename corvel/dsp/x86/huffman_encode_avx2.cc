// Sequential block coding with the non-zero coefficients found by vector
// compares, their mask carried into zigzag order by table lookups and walked
// with bit scans: the same
// symbols, in the same order, as the reference coder.
#include <immintrin.h>

#include "dsp/huffman_encode.h"

namespace corvel::detail {
namespace {

constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Byte shuffles that carry 64 natural-order bytes into zigzag order:
// kShuffle[h][q] picks, for zigzag positions 32h .. 32h+31, the bytes that
// come from the q-th sixteen natural bytes (0x80, giving zero, elsewhere).
struct ShuffleTable {
  alignas(32) uint8_t t[2][4][32];
};

constexpr ShuffleTable MakeShuffle() {
  ShuffleTable s{};
  for (int h = 0; h < 2; ++h)
    for (int q = 0; q < 4; ++q)
      for (int j = 0; j < 32; ++j) {
        const int from = kZigzag[32 * h + j];
        s.t[h][q][j] = from / 16 == q ? static_cast<uint8_t>(from % 16) : 0x80;
      }
  return s;
}

constexpr ShuffleTable kShuffle = MakeShuffle();

// The 64 bytes of two vectors (natural order) rearranged into zigzag order.
inline void ZigzagBytes(__m256i lo, __m256i hi, __m256i* zz_lo, __m256i* zz_hi) {
  const __m256i q[4] = {_mm256_permute2x128_si256(lo, lo, 0x00), _mm256_permute2x128_si256(lo, lo, 0x11),
                        _mm256_permute2x128_si256(hi, hi, 0x00), _mm256_permute2x128_si256(hi, hi, 0x11)};
  __m256i out[2];
  for (int h = 0; h < 2; ++h) {
    __m256i acc = _mm256_shuffle_epi8(q[0], _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffle.t[h][0])));
    for (int i = 1; i < 4; ++i)
      acc = _mm256_or_si256(
          acc, _mm256_shuffle_epi8(q[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffle.t[h][i]))));
    out[h] = acc;
  }
  *zz_lo = out[0];
  *zz_hi = out[1];
}

// Four vectors of sixteen 16-bit lanes (each all ones or all zeros) as 64
// bytes in natural order.
inline void PackLanes(const __m256i* v, __m256i* lo, __m256i* hi) {
  *lo = _mm256_permute4x64_epi64(_mm256_packs_epi16(v[0], v[1]), 0xD8);
  *hi = _mm256_permute4x64_epi64(_mm256_packs_epi16(v[2], v[3]), 0xD8);
}

inline uint64_t TopBits(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// Zigzag-order mask of the non-zero coefficients.
inline uint64_t NonZeroZigzag(const int16_t* block) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i is_zero[4];
  for (int i = 0; i < 4; ++i)
    is_zero[i] = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * i)), zero);
  __m256i lo, hi;
  PackLanes(is_zero, &lo, &hi);
  ZigzagBytes(lo, hi, &lo, &hi);
  return ~TopBits(lo, hi);
}

}  // namespace

uint64_t NonZeroZigzagAvx2(const int16_t* block) { return NonZeroZigzag(block); }

uint64_t NonZeroShiftedAvx2(const int16_t* block, int al) {
  const __m128i shift = _mm_cvtsi32_si128(al);
  const __m256i zero = _mm256_setzero_si256();
  __m256i is_zero[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * i));
    is_zero[i] = _mm256_cmpeq_epi16(_mm256_srl_epi16(_mm256_abs_epi16(x), shift), zero);
  }
  __m256i lo, hi;
  PackLanes(is_zero, &lo, &hi);
  ZigzagBytes(lo, hi, &lo, &hi);
  return ~TopBits(lo, hi);
}

// All three masks from one shuffle: a byte's top bit says non-zero, the
// next one, the next odd.
void ProgressiveMasksAvx2(const int16_t* block, int al, ProgressiveMasks* out) {
  const __m128i shift = _mm_cvtsi32_si128(al);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
  const __m256i one_flag = _mm256_set1_epi16(0x40);
  __m256i flags[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * i));
    const __m256i m = _mm256_srl_epi16(_mm256_abs_epi16(x), shift);
    const __m256i is_one = _mm256_and_si256(_mm256_cmpeq_epi16(m, one), one_flag);
    const __m256i nonzero = _mm256_andnot_si256(_mm256_cmpeq_epi16(m, zero), _mm256_set1_epi16(0x80));
    const __m256i odd = _mm256_slli_epi16(_mm256_and_si256(m, one), 5);
    flags[i] = _mm256_or_si256(_mm256_or_si256(is_one, nonzero), odd);
  }
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_packus_epi16(flags[0], flags[1]), 0xD8);
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_packus_epi16(flags[2], flags[3]), 0xD8);
  __m256i zlo, zhi;
  ZigzagBytes(lo, hi, &zlo, &zhi);
  out->nonzero = TopBits(zlo, zhi);
  zlo = _mm256_add_epi8(zlo, zlo);
  zhi = _mm256_add_epi8(zhi, zhi);
  out->one = TopBits(zlo, zhi);
  out->low = TopBits(_mm256_add_epi8(zlo, zlo), _mm256_add_epi8(zhi, zhi));
}

int EncodeBlockAvx2(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc, const HuffmanCodes& ac) {
  const int status = PutDc(w, dc_diff, dc);
  if (status != kBlockOk) return status;
  uint64_t nonzero = NonZeroZigzag(block) & ~1ull;
  int bad = 0;
  int last = 0;
  while (nonzero) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    while (run > 15) {
      bad |= ac.lengths[0xF0] == 0;
      PutBits(w, ac.codes[0xF0], ac.lengths[0xF0]);
      run -= 16;
    }
    const int v = block[kZigzag[k]];
    const int n = Category(v);
    if (n > 10) return kBlockRange;
    const int sym = (run << 4) + n;
    bad |= ac.lengths[sym] == 0;
    PutBits(w, (ac.codes[sym] << n) | ExtraBits(v, n), ac.lengths[sym] + n);
    last = k;
  }
  if (last != 63) {
    bad |= ac.lengths[0] == 0;
    PutBits(w, ac.codes[0], ac.lengths[0]);
  }
  return bad ? kBlockNoCode : kBlockOk;
}

// The AC values' sizes and extra bits for all 64 positions at once, in
// 32-bit lanes: a size is the exponent of the magnitude's float form (exact
// for these magnitudes). The walk over the non-zero positions then only adds
// the run and the kind.
uint32_t* RecordBlockAvx2(uint32_t* out, const int16_t* block, int dc_diff, uint32_t dc_kind, uint32_t ac_kind) {
  const int dc_size = Category(dc_diff);
  if (dc_size > 11) return nullptr;
  *out++ = MakeEntry(dc_kind, static_cast<uint32_t>(dc_size), ExtraBits(dc_diff, dc_size), dc_size);
  alignas(32) uint32_t words[64];  // natural order: size | size << 12 | extra bits << 16
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256i bias = _mm256_set1_epi32(126);
  __m256i largest = zero;
  for (int i = 0; i < 8; ++i) {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i)));
    const __m256i magnitude = _mm256_abs_epi32(v);
    const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(magnitude)), 23);
    const __m256i size = _mm256_max_epi32(_mm256_sub_epi32(exponent, bias), zero);
    const __m256i below = _mm256_sub_epi32(_mm256_sllv_epi32(one, size), one);
    const __m256i extra = _mm256_and_si256(_mm256_add_epi32(v, _mm256_srai_epi32(v, 31)), below);
    const __m256i word =
        _mm256_or_si256(_mm256_or_si256(size, _mm256_slli_epi32(size, 12)), _mm256_slli_epi32(extra, 16));
    _mm256_store_si256(reinterpret_cast<__m256i*>(words + 8 * i), word);
    // The DC position is coded as a difference, above.
    largest = _mm256_max_epi32(largest, i == 0 ? _mm256_blend_epi32(size, zero, 1) : size);
  }
  if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(largest, _mm256_set1_epi32(10)))) return nullptr;
  const uint32_t ac = ac_kind << 8;
  uint64_t nonzero = NonZeroZigzag(block) & ~1ull;
  int last = 0;
  while (nonzero) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    while (run > 15) {
      *out++ = ac | 0xF0;
      run -= 16;
    }
    *out++ = ac | static_cast<uint32_t>(run) << 4 | words[kZigzag[k]];
    last = k;
  }
  if (last != 63) *out++ = ac;
  return out;
}

}  // namespace corvel::detail
