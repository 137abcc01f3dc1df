// AVX2 inverse DCTs: eight 32-bit lanes hold the eight columns (first pass)
// or eight rows (second pass) of a block. Every product and sum is the one the
// plain kernels form, modulo 2^32, so the results are identical to theirs.
#include <immintrin.h>

#include "dsp/idct.h"
#include "dsp/idct_cosine.h"
#include "dsp/x86/transpose_avx2.h"

namespace corvel::detail {
namespace {

using V = __m256i;

inline V Add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V Sub(V a, V b) { return _mm256_sub_epi32(a, b); }
inline V MulC(V a, int32_t c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
inline V Splat(int32_t c) { return _mm256_set1_epi32(c); }

// The range limit of the plain kernels, rl[128 + (v & 1023)], is the low ten
// bits of v read as a signed number, plus 128, clamped to 0..255.
inline V LimitPrep(V v) {
  return Add(_mm256_srai_epi32(_mm256_slli_epi32(v, 22), 22), Splat(128));
}

// Writes an 8 x 8 block given by columns: c[i] holds column i, lane r its
// sample of row r (prepared with LimitPrep). Packing first and transposing
// bytes takes far fewer shuffles than transposing the 32-bit lanes.
inline void StoreColumns(const V* c, uint8_t* const* rows, unsigned col) {
  V p01 = _mm256_packs_epi32(c[0], c[1]), p23 = _mm256_packs_epi32(c[2], c[3]);
  V p45 = _mm256_packs_epi32(c[4], c[5]), p67 = _mm256_packs_epi32(c[6], c[7]);
  // Per 128-bit lane (rows 0-3, then rows 4-7): byte 4 * column + row.
  V q0 = _mm256_packus_epi16(p01, p23), q1 = _mm256_packus_epi16(p45, p67);
  const V to_rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13,
                                     2, 6, 10, 14, 3, 7, 11, 15);
  q0 = _mm256_shuffle_epi8(q0, to_rows);  // byte 4 * row + column, columns 0-3
  q1 = _mm256_shuffle_epi8(q1, to_rows);  // columns 4-7
  V lo = _mm256_unpacklo_epi32(q0, q1);   // rows 0, 1 | rows 4, 5
  V hi = _mm256_unpackhi_epi32(q0, q1);   // rows 2, 3 | rows 6, 7
  auto store2 = [&](__m128i v, int r) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[r] + col), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[r + 1] + col), _mm_unpackhi_epi64(v, v));
  };
  store2(_mm256_castsi256_si128(lo), 0);
  store2(_mm256_castsi256_si128(hi), 2);
  store2(_mm256_extracti128_si256(lo, 1), 4);
  store2(_mm256_extracti128_si256(hi, 1), 6);
}

// True when every coefficient but the DC is zero.
inline bool DcOnly(const int16_t* coef) {
  // The DC is masked out of the first 16 coefficients only: the later loads
  // put coefficients 16, 32 and 48 in its lane.
  __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const V*>(coef)),
                               _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const V*>(coef + 16)));
  a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const V*>(coef + 32)));
  a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const V*>(coef + 48)));
  return _mm256_testz_si256(a, a);
}

// Fills w x h samples with one value (w = 8 or 16).
inline void Fill(uint8_t value, int w, int h, uint8_t* const* rows, unsigned col) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (int r = 0; r < h; ++r) {
    if (w == 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[r] + col), v);
    else
      _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[r] + col), v);
  }
}

// The plain kernels' value of a block with only a DC, through the same
// arithmetic modulo 2^32 (both passes of the matrix form).
inline uint8_t FlatValue(const void* multipliers, const int16_t* coef, const uint8_t* range_limit) {
  uint32_t x0 = static_cast<uint32_t>(coef[0]) * static_cast<uint32_t>(static_cast<const int32_t*>(multipliers)[0]);
  uint32_t ws = static_cast<uint32_t>(static_cast<int32_t>((x0 << 13) + 1024) >> 11);
  int32_t v = static_cast<int32_t>((ws << 13) + (16u << 13)) >> 18;
  return range_limit[128 + (v & 1023)];
}

// Dequantized coefficient rows (lane = column).
inline void LoadRows(const void* multipliers, const int16_t* coef, V* x) {
  const int32_t* m = static_cast<const int32_t*>(multipliers);
  for (int r = 0; r < 8; ++r) {
    V c = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * r)));
    x[r] = _mm256_mullo_epi32(c, _mm256_loadu_si256(reinterpret_cast<const V*>(m + 8 * r)));
  }
}

// Lanes whose rows 1..7 are all zero, as a 32-bit lane mask.
inline V ZeroAcMask(const V* x) {
  V acc = _mm256_or_si256(_mm256_or_si256(x[1], x[2]), _mm256_or_si256(x[3], x[4]));
  acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_or_si256(x[5], x[6]), x[7]));
  return _mm256_cmpeq_epi32(acc, _mm256_setzero_si256());
}

inline void Butterfly8(const V* x, V dc_bias, V* out) {
  V z1 = MulC(Add(x[2], x[6]), 4433);
  V t2 = Add(z1, MulC(x[2], 6270));
  V t3 = Sub(z1, MulC(x[6], 15137));
  V z2 = Add(_mm256_slli_epi32(x[0], 13), dc_bias);
  V z3 = _mm256_slli_epi32(x[4], 13);
  V t0 = Add(z2, z3), t1 = Sub(z2, z3);
  V e10 = Add(t0, t2), e13 = Sub(t0, t2), e11 = Add(t1, t3), e12 = Sub(t1, t3);

  V y0 = x[7], y1 = x[5], y2 = x[3], y3 = x[1];
  z2 = Add(y0, y2);
  z3 = Add(y1, y3);
  z1 = MulC(Add(z2, z3), 9633);
  z2 = Sub(z1, MulC(z2, 16069));
  z3 = Sub(z1, MulC(z3, 3196));
  z1 = MulC(Sub(_mm256_setzero_si256(), Add(y0, y3)), 7373);
  V o0 = Add(Add(MulC(y0, 2446), z1), z2);
  V o3 = Add(Add(MulC(y3, 12299), z1), z3);
  z1 = MulC(Sub(_mm256_setzero_si256(), Add(y1, y2)), 20995);
  V o1 = Add(Add(MulC(y1, 16819), z1), z3);
  V o2 = Add(Add(MulC(y2, 25172), z1), z2);

  out[0] = Add(e10, o3);
  out[7] = Sub(e10, o3);
  out[1] = Add(e11, o2);
  out[6] = Sub(e11, o2);
  out[2] = Add(e12, o1);
  out[5] = Sub(e12, o1);
  out[3] = Add(e13, o0);
  out[4] = Sub(e13, o0);
}

// N outputs of the cosine-matrix transform of 8 inputs (N = 8 or 16), folded
// into even and odd halves: row N-1-i of the matrix is row i with the odd
// columns negated.
template <int N>
inline void MatrixTransform(const V* in, const int32_t* c, V dc_bias, V* out) {
  V dc = Add(_mm256_slli_epi32(in[0], 13), dc_bias);
  for (int i = 0; i < N / 2; ++i) {
    const int32_t* ci = c + 8 * i;
    V even = Add(dc, Add(MulC(in[2], ci[2]), Add(MulC(in[4], ci[4]), MulC(in[6], ci[6]))));
    V odd = Add(Add(MulC(in[1], ci[1]), MulC(in[3], ci[3])),
                Add(MulC(in[5], ci[5]), MulC(in[7], ci[7])));
    out[i] = Add(even, odd);
    out[N - 1 - i] = Sub(even, odd);
  }
}


// Every kernel is a chain of ring operations modulo 2^32, so each output is
// a fixed integer linear form of its inputs. When the inputs fit in 16 bits,
// pmaddwd forms the same products exactly, two at a time, and the sums agree
// with the plain kernel's modulo 2^32. Inputs that do not fit (only corrupt
// or extreme data) take the 32-bit products.
inline bool Fits16(const V* x, int n) {
  V acc = _mm256_setzero_si256();
  const V half = Splat(0x8000);
  for (int i = 0; i < n; ++i) acc = _mm256_or_si256(acc, _mm256_srli_epi32(Add(x[i], half), 16));
  return _mm256_testz_si256(acc, acc);
}

// Lanes of a and b (each within int16) as int16 pairs (a, b).
inline V Pair(V a, V b) { return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA); }
inline V Madd(V pair, int32_t ca, int32_t cb) {
  return _mm256_madd_epi16(pair, Splat(static_cast<int32_t>((static_cast<uint32_t>(cb) << 16) | (static_cast<uint32_t>(ca) & 0xFFFF))));
}

// With `low_only`, inputs 4..7 are known to be zero and their terms are
// skipped (zero products change no sum).
template <int N, bool low_only>
inline void MatrixTransformMadd(const V* in, const int32_t* c, V dc_bias, V* out) {
  V p02 = Pair(in[0], in[2]), p13 = Pair(in[1], in[3]);
  V p46 = _mm256_setzero_si256(), p57 = _mm256_setzero_si256();
  if (!low_only) p46 = Pair(in[4], in[6]), p57 = Pair(in[5], in[7]);
  for (int i = 0; i < N / 2; ++i) {
    const int32_t* ci = c + 8 * i;
    V even = Add(Madd(p02, ci[0], ci[2]), dc_bias);
    V odd = Madd(p13, ci[1], ci[3]);
    if (!low_only) {
      even = Add(even, Madd(p46, ci[4], ci[6]));
      odd = Add(odd, Madd(p57, ci[5], ci[7]));
    }
    out[i] = Add(even, odd);
    out[N - 1 - i] = Sub(even, odd);
  }
}

// Zero tests on the raw coefficients: rows 4..7, and columns 4..7 of every row.
inline bool HighRowsZero(const int16_t* coef) {
  V a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const V*>(coef + 32)),
                        _mm256_loadu_si256(reinterpret_cast<const V*>(coef + 48)));
  return _mm256_testz_si256(a, a);
}
inline bool HighColumnsZero(const int16_t* coef) {
  V a = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const V*>(coef)),
                                        _mm256_loadu_si256(reinterpret_cast<const V*>(coef + 16))),
                        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const V*>(coef + 32)),
                                        _mm256_loadu_si256(reinterpret_cast<const V*>(coef + 48))));
  const V high = _mm256_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1);
  return _mm256_testz_si256(a, high);
}

// W x H output for W, H in {8, 16} through the cosine matrices.
template <int W, int H>
void ScaledAvx2(const void* multipliers, const int16_t* coef, uint8_t* const* rows, unsigned col,
                const uint8_t* range_limit) {
  if (DcOnly(coef)) {
    Fill(FlatValue(multipliers, coef, range_limit), W, H, rows, col);
    return;
  }
  const int32_t* cx = kIdctCosine[W];
  const int32_t* cy = kIdctCosine[H];
  V x[8];
  LoadRows(multipliers, coef, x);
  // Chroma blocks often hold only low frequencies: half the products then.
  const bool low_rows = HighRowsZero(coef), low_cols = HighColumnsZero(coef);
  V ws[16];
  if (!Fits16(x, 8))
    MatrixTransform<H>(x, cy, Splat(1024), ws);
  else if (low_rows)
    MatrixTransformMadd<H, true>(x, cy, Splat(1024), ws);
  else
    MatrixTransformMadd<H, false>(x, cy, Splat(1024), ws);
  for (int y = 0; y < H; ++y) ws[y] = _mm256_srai_epi32(ws[y], 11);
  for (int y0 = 0; y0 < H; y0 += 8) {
    V t[8];
    for (int i = 0; i < 8; ++i) t[i] = ws[y0 + i];
    Transpose8x8(t);  // t[u] lane i = row y0 + i
    V res[16];
    if (!Fits16(t, 8))
      MatrixTransform<W>(t, cx, Splat(16 << 13), res);
    else if (low_cols)
      MatrixTransformMadd<W, true>(t, cx, Splat(16 << 13), res);
    else
      MatrixTransformMadd<W, false>(t, cx, Splat(16 << 13), res);
    for (int x0 = 0; x0 < W; x0 += 8) {
      V r[8];
      for (int i = 0; i < 8; ++i) r[i] = LimitPrep(_mm256_srai_epi32(res[x0 + i], 18));
      StoreColumns(r, rows + y0, col + x0);
    }
  }
}

}  // namespace

void IdctAccurate8x8Avx2(const void* multipliers, const int16_t* coef, uint8_t* const* rows,
                         unsigned col, const uint8_t* range_limit) {
  if (DcOnly(coef)) {
    // Both passes take their zero-AC short cuts: ws = x0 << 2 everywhere in
    // column 0, and each row is flat.
    uint32_t x0 = static_cast<uint32_t>(coef[0]) * static_cast<uint32_t>(static_cast<const int32_t*>(multipliers)[0]);
    int32_t v = static_cast<int32_t>((x0 << 2) + 16) >> 5;
    Fill(range_limit[128 + (v & 1023)], 8, 8, rows, col);
    return;
  }
  V x[8];
  LoadRows(multipliers, coef, x);
  // The zero-AC short cuts of the plain kernel give the same values as the
  // full butterfly except where a product overflows; blending them in per
  // lane keeps even corrupt blocks bit-exact.
  __m128i ac = _mm_setzero_si128();
  for (int r = 1; r < 8; ++r)
    ac = _mm_or_si128(ac, _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * r)));
  V col_zero = _mm256_cvtepi16_epi32(_mm_cmpeq_epi16(ac, _mm_setzero_si128()));
  V ws[8];
  Butterfly8(x, Splat(1024), ws);
  V dc = _mm256_slli_epi32(x[0], 2);
  for (int r = 0; r < 8; ++r) ws[r] = _mm256_blendv_epi8(_mm256_srai_epi32(ws[r], 11), dc, col_zero);
  Transpose8x8(ws);  // ws[i] lane r = row r, entry i
  V row_zero = ZeroAcMask(ws);
  V out[8];
  Butterfly8(ws, Splat(16 << 13), out);
  V flat = _mm256_srai_epi32(Add(ws[0], Splat(16)), 5);
  for (int i = 0; i < 8; ++i)
    out[i] = LimitPrep(_mm256_blendv_epi8(_mm256_srai_epi32(out[i], 18), flat, row_zero));
  StoreColumns(out, rows, col);
}

void Idct16x16Avx2(const void* m, const int16_t* coef, uint8_t* const* rows, unsigned col,
                   const uint8_t* range_limit) {
  ScaledAvx2<16, 16>(m, coef, rows, col, range_limit);
}
void Idct16x8Avx2(const void* m, const int16_t* coef, uint8_t* const* rows, unsigned col,
                  const uint8_t* range_limit) {
  ScaledAvx2<16, 8>(m, coef, rows, col, range_limit);
}
void Idct8x16Avx2(const void* m, const int16_t* coef, uint8_t* const* rows, unsigned col,
                  const uint8_t* range_limit) {
  ScaledAvx2<8, 16>(m, coef, rows, col, range_limit);
}

}  // namespace corvel::detail
