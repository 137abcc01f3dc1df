// SSE2 forward DCT and quantizer, identical to the reference kernels.
//
// Each pass of the accurate kernel is one 16-bit multiply-add sum per output
// (dsp/fdct_matrix.h), rounded as the reference rounds.
#include <emmintrin.h>

#include "dsp/fdct.h"
#include "dsp/fdct_matrix.h"
#include "dsp/x86/transpose_x86.h"

namespace corvel::detail {
namespace {

using fdct_matrix::kColumnMatrix;
using fdct_matrix::kRowMatrix;
using fdct_matrix::PassMatrix;

inline __m128i PairConst(int32_t lo, int32_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                                             static_cast<uint16_t>(lo)));
}

// One pass over vectors x[j] (lanes: the eight independent lines): output u
// as 32-bit sums for lanes 0-3 (lo) and 4-7 (hi), before rounding.
inline void Pass(const __m128i* x, const PassMatrix& m, __m128i* lo, __m128i* hi) {
  __m128i pairs_lo[4], pairs_hi[4];
  for (int p = 0; p < 4; ++p) {
    pairs_lo[p] = _mm_unpacklo_epi16(x[2 * p], x[2 * p + 1]);
    pairs_hi[p] = _mm_unpackhi_epi16(x[2 * p], x[2 * p + 1]);
  }
  for (int u = 0; u < 8; ++u) {
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (int p = 0; p < 4; ++p) {
      const __m128i k = PairConst(m.c[u][2 * p], m.c[u][2 * p + 1]);
      a = _mm_add_epi32(a, _mm_madd_epi16(pairs_lo[p], k));
      b = _mm_add_epi32(b, _mm_madd_epi16(pairs_hi[p], k));
    }
    lo[u] = a;
    hi[u] = b;
  }
}

}  // namespace

void FdctAccurateSse2(int32_t* out, const uint8_t* const* rows, unsigned col) {
  const __m128i zero = _mm_setzero_si128();
  __m128i x[8];
  for (int r = 0; r < 8; ++r)
    x[r] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + col)), zero);
  Transpose8x8Epi16(x);  // x[j]: sample j of every row
  __m128i lo[8], hi[8];
  Pass(x, kRowMatrix, lo, hi);
  // Row pass rounding: the DC term carries the level shift (4 * 1024) and
  // no shift; the others add 2^10 and shift by 11.
  const __m128i level = _mm_set1_epi32(4 * 1024), round1 = _mm_set1_epi32(1 << 10);
  __m128i p[8];
  for (int u = 0; u < 8; ++u) {
    __m128i a, b;
    if (u == 0) {
      a = _mm_sub_epi32(lo[0], level);
      b = _mm_sub_epi32(hi[0], level);
    } else if (u == 4) {
      a = lo[4];
      b = hi[4];
    } else {
      a = _mm_srai_epi32(_mm_add_epi32(lo[u], round1), 11);
      b = _mm_srai_epi32(_mm_add_epi32(hi[u], round1), 11);
    }
    p[u] = _mm_packs_epi32(a, b);  // output u of rows 0..7; values fit 16 bits
  }
  Transpose8x8Epi16(p);  // p[r]: the row-pass outputs of row r
  Pass(p, kColumnMatrix, lo, hi);
  const __m128i two = _mm_set1_epi32(2), round2 = _mm_set1_epi32(1 << 14);
  for (int w = 0; w < 8; ++w) {
    __m128i a, b;
    if (w == 0 || w == 4) {
      a = _mm_srai_epi32(_mm_add_epi32(lo[w], two), 2);
      b = _mm_srai_epi32(_mm_add_epi32(hi[w], two), 2);
    } else {
      a = _mm_srai_epi32(_mm_add_epi32(lo[w], round2), 15);
      b = _mm_srai_epi32(_mm_add_epi32(hi[w], round2), 15);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * w), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * w + 4), b);
  }
}

void QuantizeIntSse2(int16_t* out, const int32_t* workspace, const int32_t* divisors) {
  // Quotients of numbers below 2^24 are exact in single precision after
  // truncation, so one division per lane reproduces the integer division.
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
