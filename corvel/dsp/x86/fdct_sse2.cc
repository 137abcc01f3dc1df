// SSE2 forward DCT and quantizer, identical to the reference kernels.
//
// The accurate kernel's passes are linear in the eight inputs up to the final
// rounding shift, so each output is one sum of the inputs times combined
// constants (all within 16 bits); the sums are formed exactly with 16-bit
// multiply-adds into 32 bits and rounded as the reference rounds.
#include <emmintrin.h>

#include "dsp/fdct.h"

namespace corvel::detail {
namespace {

// A linear form in the eight inputs of one pass.
struct Lin {
  int32_t c[8];
};

constexpr Lin Input(int j) {
  Lin l{};
  l.c[j] = 1;
  return l;
}
constexpr Lin operator+(Lin a, Lin b) {
  for (int i = 0; i < 8; ++i) a.c[i] += b.c[i];
  return a;
}
constexpr Lin operator-(Lin a, Lin b) {
  for (int i = 0; i < 8; ++i) a.c[i] -= b.c[i];
  return a;
}
constexpr Lin operator*(Lin a, int32_t k) {
  for (int i = 0; i < 8; ++i) a.c[i] *= k;
  return a;
}

struct PassMatrix {
  int32_t c[8][8];  // [output][input]
};

// The accurate kernel's flow graph (rounding terms left out: they are added
// as constants per output below).
constexpr PassMatrix MakeMatrix(bool row_pass) {
  Lin d[8] = {Input(0), Input(1), Input(2), Input(3), Input(4), Input(5), Input(6), Input(7)};
  const Lin tmp0 = d[0] + d[7], tmp1 = d[1] + d[6], tmp2 = d[2] + d[5], tmp3 = d[3] + d[4];
  const Lin tmp10 = tmp0 + tmp3, tmp12 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp13 = tmp1 - tmp2;
  const Lin e0 = d[0] - d[7], e1 = d[1] - d[6], e2 = d[2] - d[5], e3 = d[3] - d[4];
  Lin out[8];
  const int32_t dc_scale = row_pass ? 4 : 1;
  out[0] = (tmp10 + tmp11) * dc_scale;
  out[4] = (tmp10 - tmp11) * dc_scale;
  const Lin z1 = (tmp12 + tmp13) * 4433;
  out[2] = z1 + tmp12 * 6270;
  out[6] = z1 - tmp13 * 15137;
  const Lin z = (e0 + e1 + e2 + e3) * 9633;
  const Lin t12 = z - (e0 + e2) * 3196, t13 = z - (e1 + e3) * 16069;
  const Lin t10 = (e0 + e3) * -7373, t11 = (e1 + e2) * -20995;
  out[1] = e0 * 12299 + t10 + t12;
  out[3] = e1 * 25172 + t11 + t13;
  out[5] = e2 * 16819 + t11 + t12;
  out[7] = e3 * 2446 + t10 + t13;
  PassMatrix m{};
  for (int u = 0; u < 8; ++u)
    for (int j = 0; j < 8; ++j) m.c[u][j] = out[u].c[j];
  return m;
}

constexpr PassMatrix kRowMatrix = MakeMatrix(true);
constexpr PassMatrix kColumnMatrix = MakeMatrix(false);

constexpr bool FitsInt16(const PassMatrix& m) {
  for (const auto& row : m.c)
    for (int32_t v : row)
      if (v < -32768 || v > 32767) return false;
  return true;
}
static_assert(FitsInt16(kRowMatrix) && FitsInt16(kColumnMatrix));

inline void Transpose8x8Epi16(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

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
