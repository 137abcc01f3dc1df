// AVX2 inverse DCTs, identical in every result to the plain kernels. Blocks
// within the multiplier table's bounds (all of real files') run both passes
// on int16 pairs through pmaddwd; the rest take 32-bit forms in which eight
// lanes hold the eight columns (first pass) or rows (second pass) and every
// product and sum is the plain kernels' own, modulo 2^32.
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
// Kept out of line: only corrupt or extreme blocks come here, and the fast
// path then needs no stack frame.
template <int W, int H>
__attribute__((noinline)) void ScaledWide(const void* multipliers, const int16_t* coef, uint8_t* const* rows, unsigned col) {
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

// ---- 16-bit paths -------------------------------------------------------
// Real files' blocks pass the bounds of the multiplier table (see idct.h):
// the dequantized values and the first pass's results then fit in int16, so
// both passes run on int16 pairs through pmaddwd, which forms each product
// exactly; the sums agree with the plain kernels' modulo 2^32. The plain
// kernels' zero-AC short cuts equal the full transform wherever nothing
// overflows, so this path needs none of them.

// The 8-point butterfly as the integer linear form it computes: kButterfly
// [8 * k + r] is the weight of input r in output k.
struct Weights {
  int32_t w[64];
};
constexpr Weights ButterflyWeights() {
  Weights m{};
  for (int r = 0; r < 8; ++r) {
    int64_t x[8] = {};
    x[r] = 1;
    int64_t z1 = (x[2] + x[6]) * 4433;
    int64_t t2 = z1 + x[2] * 6270, t3 = z1 - x[6] * 15137;
    int64_t t0 = (x[0] + x[4]) * 8192, t1 = (x[0] - x[4]) * 8192;
    int64_t e10 = t0 + t2, e13 = t0 - t2, e11 = t1 + t3, e12 = t1 - t3;
    int64_t y0 = x[7], y1 = x[5], y2 = x[3], y3 = x[1];
    int64_t z2 = y0 + y2, z3 = y1 + y3;
    z1 = (z2 + z3) * 9633;
    z2 = z1 - z2 * 16069;
    z3 = z1 - z3 * 3196;
    z1 = -(y0 + y3) * 7373;
    int64_t o0 = y0 * 2446 + z1 + z2, o3 = y3 * 12299 + z1 + z3;
    z1 = -(y1 + y2) * 20995;
    int64_t o1 = y1 * 16819 + z1 + z3, o2 = y2 * 25172 + z1 + z2;
    const int64_t out[8] = {e10 + o3, e11 + o2, e12 + o1, e13 + o0, e13 - o0, e12 - o1, e11 - o2, e10 - o3};
    for (int k = 0; k < 8; ++k) m.w[8 * k + r] = static_cast<int32_t>(out[k]);
  }
  return m;
}
inline constexpr Weights kButterfly = ButterflyWeights();

// The pair passes fold output N-1-i into output i (even inputs add, odd
// inputs subtract): true of the butterfly and of every cosine matrix.
constexpr bool Folds(const int32_t* c, int n) {
  for (int i = 0; i < n; ++i)
    for (int r = 0; r < 8; ++r) {
      if (c[8 * i + r] < -16384 || c[8 * i + r] > 16383) return false;  // taken twice in the first pass
      if (c[8 * (n - 1 - i) + r] != ((r & 1) ? -c[8 * i + r] : c[8 * i + r])) return false;
    }
  return true;
}
static_assert(Folds(kButterfly.w, 8) && Folds(kIdctCosine[8], 8) && Folds(kIdctCosine[16], 16));
// 16 times a dequantized value within the bounds fits in int16.
static_assert(16 * kIdctNarrowRow0 <= 32767);

// One pass over four vectors of int16 pairs, dword lane j holding inputs
// (0, 2), (1, 3), (4, 6), (5, 7) of line j; N outputs by the weights c taken
// kScale times. With kLow, inputs 4..7 are zero and their products are
// skipped. Outputs come in neighbours 2i, 2i + 1, which `join` merges into
// out[i] at once: fewer live registers than holding all N.
template <int N, bool kLow, bool kBias, int kScale, typename Join>
inline void PairPass(const V* p, const int32_t* c, V bias, Join join, V* out) {
  auto half = [&](int i, V* even, V* odd) {
    const int32_t* ci = c + 8 * i;
    *even = Madd(p[0], kScale * ci[0], kScale * ci[2]);
    *odd = Madd(p[1], kScale * ci[1], kScale * ci[3]);
    if (!kLow) {
      *even = Add(*even, Madd(p[2], kScale * ci[4], kScale * ci[6]));
      *odd = Add(*odd, Madd(p[3], kScale * ci[5], kScale * ci[7]));
    }
    if (kBias) *even = Add(*even, bias);
  };
#pragma GCC unroll 8
  for (int i = 0; i < N / 2; i += 2) {
    V e0, o0, e1, o1;
    half(i, &e0, &o0);
    half(i + 1, &e1, &o1);
    out[i / 2] = join(Add(e0, o0), Add(e1, o1));
    out[(N - 2 - i) / 2] = join(Sub(e1, o1), Sub(e0, o0));
  }
}

// Two first-pass rows a, b (lane = column) as pairs (a, b) of int16. They
// come as 32 times the sums before the shift by 11, so their high halves are
// the int16 results (modulo 2^16, exact as they fit): a blend gathers them.
// Per 128-bit lane the result is (a, 02) (b, 02) (a, 13) (b, 13) of columns
// 0-3, then the same of columns 4-7 in the high lane.
inline V RowPair(V a, V b) {
  const V pick = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11, 4,
                                  5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(_mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA), pick);
}

// Four RowPair results of rows 0..7 become the pairs of the second pass
// (lane = row, in order).
template <bool kLow>
inline void RowsToPairs(const V* y, V* p) {
  V a = _mm256_permute2x128_si256(y[0], y[2], 0x20), c = _mm256_permute2x128_si256(y[1], y[3], 0x20);
  p[0] = _mm256_unpacklo_epi64(a, c);
  p[1] = _mm256_unpackhi_epi64(a, c);
  if (!kLow) {
    V b = _mm256_permute2x128_si256(y[0], y[2], 0x31), d = _mm256_permute2x128_si256(y[1], y[3], 0x31);
    p[2] = _mm256_unpacklo_epi64(b, d);
    p[3] = _mm256_unpackhi_epi64(b, d);
  } else {
    p[2] = p[3] = _mm256_setzero_si256();
  }
}

// Two second-pass outputs a, b (lane = row) as int16 pairs (a, b) ready for
// the byte pack: the plain kernels' rl[128 + ((v >> 18) & 1023)] is bits
// 18..27 of v read as a signed number s, then clamp(s + 128, 0, 255), which
// is clamp(s, -128, 127) + 128: the signed pack and a flip of the top bit.
// Taking the high halves by a blend saves a shift.
inline V LimitPair(V a, V b) {
  V p = _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA);
  return _mm256_srai_epi16(_mm256_slli_epi16(p, 4), 6);
}

// 8 x 8 samples given as four vectors of LimitPair results, columns (0, 1),
// (2, 3), (4, 5), (6, 7) (per 128-bit lane rows 0-3, then rows 4-7), as
// bytes: lo holds rows 0, 1 | rows 4, 5 and hi rows 2, 3 | rows 6, 7.
inline void PairsToRows(V p01, V p23, V p45, V p67, V* lo, V* hi) {
  // Per lane, byte 2 * row + column of columns 0, 1, then 8 + the same of
  // columns 2, 3; the shuffle makes it byte 4 * row + column.
  const V flip = _mm256_set1_epi8(-128);
  V q0 = _mm256_xor_si256(_mm256_packs_epi16(p01, p23), flip);
  V q1 = _mm256_xor_si256(_mm256_packs_epi16(p45, p67), flip);
  const V to_rows = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10, 11,
                                     4, 5, 12, 13, 6, 7, 14, 15);
  q0 = _mm256_shuffle_epi8(q0, to_rows);  // columns 0-3
  q1 = _mm256_shuffle_epi8(q1, to_rows);  // columns 4-7
  *lo = _mm256_unpacklo_epi32(q0, q1);
  *hi = _mm256_unpackhi_epi32(q0, q1);
}

inline void StorePairs(V p01, V p23, V p45, V p67, uint8_t* const* rows, unsigned col) {
  V lo, hi;
  PairsToRows(p01, p23, p45, p67, &lo, &hi);
  auto store2 = [&](__m128i v, int r) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[r] + col), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(rows[r + 1] + col), _mm_castsi128_ps(v));
  };
  store2(_mm256_castsi256_si128(lo), 0);
  store2(_mm256_castsi256_si128(hi), 2);
  store2(_mm256_extracti128_si256(lo, 1), 4);
  store2(_mm256_extracti128_si256(hi, 1), 6);
}

// 16 x 8 samples as eight LimitPair results: one 16-byte store per row
// instead of two of 8 bytes.
inline void StorePairs16(const V* p, uint8_t* const* rows, unsigned col) {
  V lo0, hi0, lo1, hi1;
  PairsToRows(p[0], p[1], p[2], p[3], &lo0, &hi0);
  PairsToRows(p[4], p[5], p[6], p[7], &lo1, &hi1);
  auto store2 = [&](V v, int r) {  // rows r | r + 4
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[r] + col), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[r + 4] + col), _mm256_extracti128_si256(v, 1));
  };
  store2(_mm256_unpacklo_epi64(lo0, lo1), 0);
  store2(_mm256_unpackhi_epi64(lo0, lo1), 1);
  store2(_mm256_unpacklo_epi64(hi0, hi1), 2);
  store2(_mm256_unpackhi_epi64(hi0, hi1), 3);
}

// The coefficient block as four vectors of two rows each.
struct Rows16 {
  V r01, r23, r45, r67;
  explicit Rows16(const int16_t* coef)
      : r01(_mm256_loadu_si256(reinterpret_cast<const V*>(coef))),
        r23(_mm256_loadu_si256(reinterpret_cast<const V*>(coef + 16))),
        r45(_mm256_loadu_si256(reinterpret_cast<const V*>(coef + 32))),
        r67(_mm256_loadu_si256(reinterpret_cast<const V*>(coef + 48))) {}
  bool DcOnly() const {
    const V ac = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    V a = _mm256_or_si256(_mm256_and_si256(r01, ac), _mm256_or_si256(r23, _mm256_or_si256(r45, r67)));
    return _mm256_testz_si256(a, a);
  }
  // Every |coefficient| within its bound (unsigned: |-32768| is 32768).
  bool WithinBounds(const uint8_t* bounds) const {
    auto over = [&](V c, int i) {
      return _mm256_subs_epu16(_mm256_abs_epi16(c), _mm256_loadu_si256(reinterpret_cast<const V*>(bounds) + i));
    };
    V a = _mm256_or_si256(_mm256_or_si256(over(r01, 0), over(r23, 1)), _mm256_or_si256(over(r45, 2), over(r67, 3)));
    return _mm256_testz_si256(a, a);
  }
  bool HighRowsZero() const {
    V a = _mm256_or_si256(r45, r67);
    return _mm256_testz_si256(a, a);
  }
  bool HighColumnsZero() const {
    V a = _mm256_or_si256(_mm256_or_si256(r01, r23), _mm256_or_si256(r45, r67));
    return _mm256_testz_si256(a, _mm256_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, -1, -1, -1, -1));
  }
};

// W x H output from a block within bounds, through the weights cx (across)
// and cy (down).
template <int W, int H, bool kLowRows, bool kLowCols>
inline void NarrowIdct(const Rows16& in, const uint8_t* table, const int32_t* cx, const int32_t* cy,
                       uint8_t* const* rows, unsigned col) {
  const V* steps = reinterpret_cast<const V*>(table + kIdctSteps16Offset);
  // Dequantize, then put each row's columns 0-3 in the low lane and 4-7 in
  // the high one, so that unpacking two rows pairs them column by column.
  auto dq = [&](V c, int i) { return _mm256_permute4x64_epi64(_mm256_mullo_epi16(c, _mm256_loadu_si256(steps + i)), 0xD8); };
  // The first pass's rounding, 1024 of 8192 * x0, rides on row 0 as 2 of 16
  // x0 (row 0 is the low half of p[0]).
  V d01 = dq(in.r01, 0), d23 = dq(in.r23, 1);
  V p[4] = {_mm256_add_epi16(_mm256_unpacklo_epi16(d01, d23), Splat(2)), _mm256_unpackhi_epi16(d01, d23),
            _mm256_setzero_si256(), _mm256_setzero_si256()};
  if (!kLowRows) {
    V d45 = dq(in.r45, 2), d67 = dq(in.r67, 3);
    p[2] = _mm256_unpacklo_epi16(d45, d67);
    p[3] = _mm256_unpackhi_epi16(d45, d67);
  }
  // The steps come times 16 and the weights are taken twice: 32 times the
  // plain kernel's sums, whose high halves are the results of its shift by 11
  // (16 x0 + 2 fits: x0 is within 1280).
  V ws[H / 2];
  PairPass<H, kLowRows, false, 2>(p, cy, Splat(0), RowPair, ws);
  // Unrolled, the compiler would keep the second pass's weights in spilled
  // registers instead of reading them from memory.
#pragma GCC unroll 1
  for (int y0 = 0; y0 < H; y0 += 8) {
    V q[4];
    RowsToPairs<kLowCols>(ws + y0 / 2, q);
    // The second pass's rounding, 16 << 13, rides on input 0's weight 8192.
    q[0] = _mm256_add_epi16(q[0], Splat(16));  // low halves only
    V res[W / 2];
    PairPass<W, kLowCols, false, 1>(q, cx, Splat(0), LimitPair, res);
    if constexpr (W == 16)
      StorePairs16(res, rows + y0, col);
    else
      StorePairs(res[0], res[1], res[2], res[3], rows + y0, col);
  }
}

// Chooses the variant that skips the zero half of the inputs.
template <int W, int H>
inline void NarrowDispatch(const Rows16& in, const uint8_t* table, const int32_t* cx, const int32_t* cy,
                           uint8_t* const* rows, unsigned col) {
  if (in.HighRowsZero() && in.HighColumnsZero())
    NarrowIdct<W, H, true, true>(in, table, cx, cy, rows, col);
  else
    NarrowIdct<W, H, false, false>(in, table, cx, cy, rows, col);
}

template <int W, int H>
inline void ScaledAvx2(const void* multipliers, const int16_t* coef, uint8_t* const* rows, unsigned col,
                       const uint8_t* range_limit) {
  const Rows16 in(coef);
  if (in.DcOnly()) {
    Fill(FlatValue(multipliers, coef, range_limit), W, H, rows, col);
    return;
  }
  const uint8_t* table = static_cast<const uint8_t*>(multipliers);
  if (in.WithinBounds(table + (H == 16 ? kIdctBounds16Offset : kIdctBounds8Offset)))
    NarrowDispatch<W, H>(in, table, kIdctCosine[W], kIdctCosine[H], rows, col);
  else
    ScaledWide<W, H>(multipliers, coef, rows, col);
}

// The 8x8 kernel on any block, in 32-bit lanes (out of line, as above).
__attribute__((noinline)) void Accurate8x8Wide(const void* multipliers, const int16_t* coef, uint8_t* const* rows, unsigned col) {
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

// 4 x 4 output, in 32-bit lanes with the plain kernel's products modulo
// 2^32, so exact for every input. A 128-bit lane holds one line of four; the
// two lanes compute two outputs of each pass at once, and the 4-point
// matrices fold outputs 3 and 2 into outputs 0 and 1.
void Idct4x4(const void* multipliers, const int16_t* coef, uint8_t* const* rows, unsigned col) {
  const int32_t* m = static_cast<const int32_t*>(multipliers);
  const int32_t* c = kIdctCosine[4];
  auto line = [&](int v) {  // dequantized coefficient row v, columns 0-3, in both lanes
    __m128i x = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(coef + 8 * v)));
    return _mm256_broadcastsi128_si256(_mm_mullo_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 8 * v))));
  };
  // Weights of input u for outputs 0 (low lane) and 1 (high lane).
  auto w = [&](int u) { return _mm256_setr_epi32(c[u], c[u], c[u], c[u], c[8 + u], c[8 + u], c[8 + u], c[8 + u]); };
  auto pass = [&](V x0, V x1, V x2, V x3, V bias, V* lo, V* hi) {
    V even = Add(Add(_mm256_slli_epi32(x0, 13), bias), _mm256_mullo_epi32(x2, w(2)));
    V odd = Add(_mm256_mullo_epi32(x1, w(1)), _mm256_mullo_epi32(x3, w(3)));
    *lo = Add(even, odd);  // outputs 0 | 1
    *hi = Sub(even, odd);  // outputs 3 | 2
  };
  V r01, r32;
  pass(line(0), line(1), line(2), line(3), Splat(1024), &r01, &r32);
  r01 = _mm256_srai_epi32(r01, 11);  // rows 0 | 1, lane = column
  r32 = _mm256_srai_epi32(r32, 11);  // rows 3 | 2
  // Columns of the first pass's rows in both lanes, rows in the order 0, 2,
  // 1, 3.
  V r23 = _mm256_permute4x64_epi64(r32, 0x4E);
  V lo = _mm256_unpacklo_epi32(r01, r23), hi = _mm256_unpackhi_epi32(r01, r23);
  V o01, o32;
  pass(_mm256_permute4x64_epi64(lo, 0x88), _mm256_permute4x64_epi64(lo, 0xDD), _mm256_permute4x64_epi64(hi, 0x88),
       _mm256_permute4x64_epi64(hi, 0xDD), Splat(16 << 13), &o01, &o32);
  // Range limit as in LimitPrep of (v >> 18): bits 18..27, signed, plus 128.
  auto limit = [](V v) { return Add(_mm256_srai_epi32(_mm256_slli_epi32(v, 4), 22), Splat(128)); };
  V p = _mm256_packs_epi32(limit(o01), limit(o32));  // lane 0: x0, x3; lane 1: x1, x2
  p = _mm256_packus_epi16(p, p);
  __m128i b = _mm_unpacklo_epi64(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
  // Bytes: x0 (rows 0, 2, 1, 3), x3, x1, x2; to each row's x0..x3.
  b = _mm_shuffle_epi8(b, _mm_setr_epi8(0, 8, 12, 4, 2, 10, 14, 6, 1, 9, 13, 5, 3, 11, 15, 7));
  _mm_storeu_si32(rows[0] + col, b);
  _mm_storeu_si32(rows[1] + col, _mm_srli_si128(b, 4));
  _mm_storeu_si32(rows[2] + col, _mm_srli_si128(b, 8));
  _mm_storeu_si32(rows[3] + col, _mm_srli_si128(b, 12));
}

}  // namespace

void IdctAccurate8x8Avx2(const void* multipliers, const int16_t* coef, uint8_t* const* rows,
                         unsigned col, const uint8_t* range_limit) {
  const Rows16 in(coef);
  if (in.DcOnly()) {
    // Both passes take their zero-AC short cuts: ws = x0 << 2 everywhere in
    // column 0, and each row is flat.
    uint32_t x0 = static_cast<uint32_t>(coef[0]) * static_cast<uint32_t>(static_cast<const int32_t*>(multipliers)[0]);
    int32_t v = static_cast<int32_t>((x0 << 2) + 16) >> 5;
    Fill(range_limit[128 + (v & 1023)], 8, 8, rows, col);
    return;
  }
  const uint8_t* table = static_cast<const uint8_t*>(multipliers);
  if (in.WithinBounds(table + kIdctBounds8Offset))
    NarrowDispatch<8, 8>(in, table, kButterfly.w, kButterfly.w, rows, col);
  else
    Accurate8x8Wide(multipliers, coef, rows, col);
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

void Idct4x4Avx2(const void* m, const int16_t* coef, uint8_t* const* rows, unsigned col, const uint8_t*) {
  Idct4x4(m, coef, rows, col);
}

}  // namespace corvel::detail
