// AVX2 forward DCT kernels and quantizers. Every lane does the arithmetic of
// the reference kernels in the same order and width, so the outputs are
// identical bit for bit.
#include <immintrin.h>

#include <initializer_list>

#include "dsp/fdct.h"
#include "dsp/fdct_matrix.h"
#include "dsp/x86/transpose_avx2.h"
#include "dsp/x86/transpose_x86.h"

namespace corvel::detail {
namespace {

// Rows of the block as 32-bit lanes, transposed so that vector c holds
// sample c of every row.
inline void LoadColumns(__m256i* d, const uint8_t* const* rows, unsigned col) {
  for (int r = 0; r < 8; ++r) {
    d[r] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + col)));
  }
  Transpose8x8(d);
}

inline __m256i Mul(__m256i x, int32_t c) { return _mm256_mullo_epi32(x, _mm256_set1_epi32(c)); }

// Pairs of 16-bit constants (one output's weights of inputs 2p, 2p + 1).
inline __m256i PairConst(int32_t lo, int32_t hi) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                                                static_cast<uint16_t>(lo)));
}

// One matrix pass: pairs[p] holds inputs 2p and 2p + 1 of eight lines as
// 16-bit pairs (lane = line); out[u] the unrounded 32-bit sums.
inline void MatrixPass(const __m256i* pairs, const fdct_matrix::PassMatrix& m, __m256i* out) {
  for (int u = 0; u < 8; ++u) {
    __m256i acc = _mm256_madd_epi16(pairs[0], PairConst(m.c[u][0], m.c[u][1]));
    for (int p = 1; p < 4; ++p) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs[p], PairConst(m.c[u][2 * p], m.c[u][2 * p + 1])));
    out[u] = acc;
  }
}

inline __m256i MulFast(__m256i x, int32_t c) { return _mm256_srai_epi32(Mul(x, c), 8); }
inline __m256 MulFast(__m256 x, float c) { return _mm256_mul_ps(x, _mm256_set1_ps(c)); }
inline __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
inline __m256 Add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 Sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }

// The scaled flow graph; the fast kernel passes integer constants times 2^8,
// the float kernel the constants themselves (as the reference rounds them).
template <typename V, typename C>
inline void AanPass(V* p, V level_shift, C c4, C c6, C c2m6, C c2p6) {
  const V tmp0 = Add(p[0], p[7]), tmp7 = Sub(p[0], p[7]);
  const V tmp1 = Add(p[1], p[6]), tmp6 = Sub(p[1], p[6]);
  const V tmp2 = Add(p[2], p[5]), tmp5 = Sub(p[2], p[5]);
  const V tmp3 = Add(p[3], p[4]), tmp4 = Sub(p[3], p[4]);
  V tmp10 = Add(tmp0, tmp3);
  const V tmp13 = Sub(tmp0, tmp3);
  V tmp11 = Add(tmp1, tmp2);
  V tmp12 = Sub(tmp1, tmp2);
  p[0] = Sub(Add(tmp10, tmp11), level_shift);
  p[4] = Sub(tmp10, tmp11);
  const V z1 = MulFast(Add(tmp12, tmp13), c4);
  p[2] = Add(tmp13, z1);
  p[6] = Sub(tmp13, z1);
  tmp10 = Add(tmp4, tmp5);
  tmp11 = Add(tmp5, tmp6);
  tmp12 = Add(tmp6, tmp7);
  const V z5 = MulFast(Sub(tmp10, tmp12), c6);
  const V z2 = Add(MulFast(tmp10, c2m6), z5);
  const V z4 = Add(MulFast(tmp12, c2p6), z5);
  const V z3 = MulFast(tmp11, c4);
  const V z11 = Add(tmp7, z3);
  const V z13 = Sub(tmp7, z3);
  p[5] = Add(z13, z2);
  p[3] = Sub(z13, z2);
  p[1] = Add(z11, z4);
  p[7] = Sub(z11, z4);
}

inline void TransposePs(__m256* f) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_castps_si256(f[i]);
  Transpose8x8(r);
  for (int i = 0; i < 8; ++i) f[i] = _mm256_castsi256_ps(r[i]);
}

}  // namespace

void FdctAccurateAvx2(int32_t* out, const uint8_t* const* rows, unsigned col) {
  // Columns of the block as 16-bit vectors (lane = row).
  const __m128i zero = _mm_setzero_si128();
  __m128i x[8];
  for (int r = 0; r < 8; ++r)
    x[r] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + col)), zero);
  Transpose8x8Epi16(x);
  __m256i pairs[4];
  for (int p = 0; p < 4; ++p)
    pairs[p] = _mm256_set_m128i(_mm_unpackhi_epi16(x[2 * p], x[2 * p + 1]), _mm_unpacklo_epi16(x[2 * p], x[2 * p + 1]));

  // Row pass (lane = row): the DC carries the level shift and no shift; the
  // others round by 2^10 and shift by 11.
  __m256i o[8];
  MatrixPass(pairs, fdct_matrix::kRowMatrix, o);
  const __m256i round1 = _mm256_set1_epi32(1 << 10);
  o[0] = _mm256_sub_epi32(o[0], _mm256_set1_epi32(4 * 1024));
  for (int u : {1, 2, 3, 5, 6, 7}) o[u] = _mm256_srai_epi32(_mm256_add_epi32(o[u], round1), 11);

  // To the column pass (lane = column u): pair p of column u is row-pass
  // outputs u of rows 2p and 2p + 1; all fit 16 bits.
  __m256i bq[4];
  for (int u = 0; u < 4; ++u) bq[u] = _mm256_packs_epi32(o[u], o[u + 4]);
  const __m256i e01 = _mm256_unpacklo_epi32(bq[0], bq[1]), f01 = _mm256_unpackhi_epi32(bq[0], bq[1]);
  const __m256i e23 = _mm256_unpacklo_epi32(bq[2], bq[3]), f23 = _mm256_unpackhi_epi32(bq[2], bq[3]);
  const __m256i e_lo = _mm256_unpacklo_epi64(e01, e23), e_hi = _mm256_unpackhi_epi64(e01, e23);
  const __m256i f_lo = _mm256_unpacklo_epi64(f01, f23), f_hi = _mm256_unpackhi_epi64(f01, f23);
  pairs[0] = _mm256_permute2x128_si256(e_lo, f_lo, 0x20);
  pairs[1] = _mm256_permute2x128_si256(e_hi, f_hi, 0x20);
  pairs[2] = _mm256_permute2x128_si256(e_lo, f_lo, 0x31);
  pairs[3] = _mm256_permute2x128_si256(e_hi, f_hi, 0x31);

  MatrixPass(pairs, fdct_matrix::kColumnMatrix, o);
  const __m256i two = _mm256_set1_epi32(2), round2 = _mm256_set1_epi32(1 << 14);
  for (int w = 0; w < 8; ++w) {
    const __m256i v = (w == 0 || w == 4) ? _mm256_srai_epi32(_mm256_add_epi32(o[w], two), 2)
                                         : _mm256_srai_epi32(_mm256_add_epi32(o[w], round2), 15);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * w), v);
  }
}

void FdctFastAvx2(int32_t* out, const uint8_t* const* rows, unsigned col) {
  __m256i d[8];
  LoadColumns(d, rows, col);
  AanPass<__m256i, int32_t>(d, _mm256_set1_epi32(1024), 181, 98, 139, 334);
  Transpose8x8(d);
  AanPass<__m256i, int32_t>(d, _mm256_setzero_si256(), 181, 98, 139, 334);
  for (int u = 0; u < 8; ++u) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * u), d[u]);
}

void FdctFloatAvx2(float* out, const uint8_t* const* rows, unsigned col) {
  __m256i d[8];
  LoadColumns(d, rows, col);
  __m256 f[8];
  for (int i = 0; i < 8; ++i) f[i] = _mm256_cvtepi32_ps(d[i]);
  const float c4 = static_cast<float>(0.707106781), c6 = static_cast<float>(0.382683433);
  const float c2m6 = static_cast<float>(0.541196100), c2p6 = static_cast<float>(1.306562965);
  AanPass<__m256, float>(f, _mm256_set1_ps(1024.0f), c4, c6, c2m6, c2p6);
  TransposePs(f);
  AanPass<__m256, float>(f, _mm256_setzero_ps(), c4, c6, c2m6, c2p6);
  for (int u = 0; u < 8; ++u) _mm256_storeu_ps(out + 8 * u, f[u]);
}

namespace {

// Constants of the 16 by 16 kernel. Basis rows are symmetric (a_u(15 - x)
// is a_u(x) for even u and -a_u(x) for odd u, exactly in the 13-bit
// table too), so each pass works on sums and differences of mirrored
// inputs: even frequencies from the sums, odd ones from the differences.
// Lanes hold the frequencies in the order 0, 2, 4, 6, 1, 3, 5, 7.
struct Scaled16Constants {
  __m256i row[4];      // pair p of the (sum | difference) inputs, per lane
  __m256i column[8][4];  // output w, pair q
  Scaled16Constants() {
    for (int p = 0; p < 4; ++p) {
      alignas(32) int32_t k[8];
      for (int lane = 0; lane < 8; ++lane) {
        const int u = lane < 4 ? 2 * lane : 2 * (lane - 4) + 1;
        k[lane] = Pack(kFdctBasis16[u][2 * p], kFdctBasis16[u][2 * p + 1]);
      }
      row[p] = _mm256_load_si256(reinterpret_cast<const __m256i*>(k));
    }
    for (int w = 0; w < 8; ++w)
      for (int q = 0; q < 4; ++q) column[w][q] = _mm256_set1_epi32(Pack(kFdctBasis16[w][2 * q], kFdctBasis16[w][2 * q + 1]));
  }
  static int32_t Pack(int32_t lo, int32_t hi) {
    return static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFFu));
  }
};

}  // namespace

void FdctScaled16x16Avx2(int32_t* out, const uint8_t* const* rows, unsigned col) {
  static const Scaled16Constants k;
  const __m256i bias = _mm256_set1_epi16(128);
  const __m128i reverse = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  const __m256i round1 = _mm256_set1_epi32(1 << 9);
  __m256i t[16];
  for (int y = 0; y < 16; ++y) {
    const __m256i d = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[y] + col))), bias);
    const __m128i lo = _mm256_castsi256_si128(d);
    const __m128i mirrored = _mm_shuffle_epi8(_mm256_extracti128_si256(d, 1), reverse);
    const __m256i st = _mm256_set_m128i(_mm_sub_epi16(lo, mirrored), _mm_add_epi16(lo, mirrored));
    __m256i acc = _mm256_setzero_si256();
    for (int p = 0; p < 4; ++p) {
      const __m256i pair = _mm256_permutevar8x32_epi32(st, _mm256_setr_epi32(p, p, p, p, 4 + p, 4 + p, 4 + p, 4 + p));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pair, k.row[p]));
    }
    t[y] = _mm256_srai_epi32(_mm256_add_epi32(acc, round1), 10);
  }
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  __m256i sums[4], diffs[4];
  for (int q = 0; q < 4; ++q) {
    const __m256i s0 = _mm256_add_epi32(t[2 * q], t[15 - 2 * q]);
    const __m256i s1 = _mm256_add_epi32(t[2 * q + 1], t[14 - 2 * q]);
    const __m256i d0 = _mm256_sub_epi32(t[2 * q], t[15 - 2 * q]);
    const __m256i d1 = _mm256_sub_epi32(t[2 * q + 1], t[14 - 2 * q]);
    sums[q] = _mm256_or_si256(_mm256_and_si256(s0, low16), _mm256_slli_epi32(s1, 16));
    diffs[q] = _mm256_or_si256(_mm256_and_si256(d0, low16), _mm256_slli_epi32(d1, 16));
  }
  const __m256i round2 = _mm256_set1_epi32(1 << 15);
  const __m256i natural = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int w = 0; w < 8; ++w) {
    const __m256i* in = (w & 1) ? diffs : sums;
    __m256i acc = _mm256_setzero_si256();
    for (int q = 0; q < 4; ++q) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(in[q], k.column[w][q]));
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(acc, round2), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * w), _mm256_permutevar8x32_epi32(v, natural));
  }
}

void QuantizeIntAvx2(int16_t* out, const int32_t* workspace, const int32_t* divisors) {
  // Quotients of numbers below 2^24 are exact in single precision after
  // truncation, so one division per lane reproduces the integer division.
  for (int i = 0; i < 64; i += 16) {
    __m256i res[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(workspace + i + 8 * h));
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(divisors + i + 8 * h));
      const __m256i n = _mm256_add_epi32(_mm256_abs_epi32(x), _mm256_srai_epi32(q, 1));
      const __m256i quot = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(q)));
      res[h] = _mm256_sign_epi32(quot, x);
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(res[0], res[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
}

void QuantizeFloatAvx2(int16_t* out, const float* workspace, const float* reciprocals) {
  const __m256 offset = _mm256_set1_ps(16384.5f);
  const __m256i base = _mm256_set1_epi32(16384);
  for (int i = 0; i < 64; i += 16) {
    __m256i res[2];
    for (int h = 0; h < 2; ++h) {
      const __m256 x = _mm256_loadu_ps(workspace + i + 8 * h);
      const __m256 r = _mm256_loadu_ps(reciprocals + i + 8 * h);
      res[h] = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(x, r), offset)), base);
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(res[0], res[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
}

}  // namespace corvel::detail
