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

// kSpread[i][b]: the zigzag positions of the bits set in byte b of a
// natural-order mask, for byte i (natural indices 8i .. 8i+7).
struct SpreadTable {
  uint64_t t[8][256];
};

constexpr SpreadTable MakeSpread() {
  SpreadTable s{};
  int zigzag_of[64] = {};
  for (int k = 0; k < 64; ++k) zigzag_of[kZigzag[k]] = k;
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 256; ++b) {
      uint64_t m = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (b & (1 << bit)) m |= 1ull << zigzag_of[8 * i + bit];
      s.t[i][b] = m;
    }
  return s;
}

constexpr SpreadTable kSpread = MakeSpread();

// Bit n set when natural coefficient n is not zero.
inline uint64_t NonZeroNatural(const int16_t* block) {
  const __m256i zero = _mm256_setzero_si256();
  uint64_t mask = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256i a = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * h)), zero);
    const __m256i b =
        _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * h + 16)), zero);
    const uint32_t zeros =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8)));
    mask |= static_cast<uint64_t>(~zeros) << (32 * h);
  }
  return mask;
}

inline uint64_t ToZigzag(uint64_t natural) {
  uint64_t zz = 0;
  for (int i = 0; i < 8; ++i) zz |= kSpread.t[i][(natural >> (8 * i)) & 0xFF];
  return zz;
}

// Natural-order mask of the lanes of four vectors that compare true.
inline uint64_t Mask64(const __m256i* v) {
  uint64_t mask = 0;
  for (int h = 0; h < 2; ++h) {
    const uint32_t bits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(v[2 * h], v[2 * h + 1]), 0xD8)));
    mask |= static_cast<uint64_t>(bits) << (32 * h);
  }
  return mask;
}

}  // namespace

uint64_t NonZeroZigzagAvx2(const int16_t* block) { return ToZigzag(NonZeroNatural(block)); }

void ProgressiveMasksAvx2(const int16_t* block, int al, ProgressiveMasks* out) {
  const __m128i shift = _mm_cvtsi32_si128(al);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
  __m256i is_zero[4], is_one[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * i));
    const __m256i m = _mm256_srl_epi16(_mm256_abs_epi16(x), shift);
    is_zero[i] = _mm256_cmpeq_epi16(m, zero);
    is_one[i] = _mm256_cmpeq_epi16(m, one);
  }
  out->nonzero = ToZigzag(~Mask64(is_zero));
  out->one = ToZigzag(Mask64(is_one));
}

int EncodeBlockAvx2(BitWriter& w, const int16_t* block, int dc_diff, const HuffmanCodes& dc, const HuffmanCodes& ac) {
  const int status = PutDc(w, dc_diff, dc);
  if (status != kBlockOk) return status;
  uint64_t nonzero = ToZigzag(NonZeroNatural(block)) & ~1ull;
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

}  // namespace corvel::detail
