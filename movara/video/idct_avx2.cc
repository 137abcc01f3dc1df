// The inverse DCT of dsp.cc with eight rows (then eight columns) at once in
// 32-bit lanes: the same integer arithmetic, so the same results bit for bit.
#include <immintrin.h>

#include "video/dsp.h"

namespace movara::detail {

namespace {

// Keeps the low 32 bits of each product.
inline __m256i Mul(__m256i v, int c) { return _mm256_mullo_epi32(v, _mm256_set1_epi32(c)); }

// One 8-point pass; v[k] holds input k of eight independent transforms.
inline void Idct8x8(const __m256i* v, __m256i* out) {
  // The even half. One shared product saves a multiplication: input 2 enters tmp3 with 4433 + 6270
  // = 10703, and input 6 enters tmp2 with 4433 - 15137 = -10704. The constants carry 13 fractional
  // bits, so inputs 0 and 4 are shifted left by 13 to match.
  __m256i z2 = v[2], z3 = v[6];
  __m256i z1 = Mul(_mm256_add_epi32(z2, z3), 4433);
  __m256i tmp2 = _mm256_sub_epi32(z1, Mul(z3, 15137));
  __m256i tmp3 = _mm256_add_epi32(z1, Mul(z2, 6270));
  __m256i tmp0 = _mm256_slli_epi32(_mm256_add_epi32(v[0], v[4]), 13);
  __m256i tmp1 = _mm256_slli_epi32(_mm256_sub_epi32(v[0], v[4]), 13);
  __m256i tmp10 = _mm256_add_epi32(tmp0, tmp3), tmp13 = _mm256_sub_epi32(tmp0, tmp3);
  __m256i tmp11 = _mm256_add_epi32(tmp1, tmp2), tmp12 = _mm256_sub_epi32(tmp1, tmp2);

  // The odd half. The sums w1 to w4 must be taken before o0 to o3 are overwritten by their
  // products, and z5 before w3 and w4 are scaled.
  __m256i o0 = v[7], o1 = v[5], o2 = v[3], o3 = v[1];
  __m256i w1 = _mm256_add_epi32(o0, o3), w2 = _mm256_add_epi32(o1, o2);
  __m256i w3 = _mm256_add_epi32(o0, o2), w4 = _mm256_add_epi32(o1, o3);
  __m256i z5 = Mul(_mm256_add_epi32(w3, w4), 9633);
  o0 = Mul(o0, 2446);
  o1 = Mul(o1, 16819);
  o2 = Mul(o2, 25172);
  o3 = Mul(o3, 12299);
  w1 = Mul(w1, -7373);
  w2 = Mul(w2, -20995);
  w3 = _mm256_add_epi32(Mul(w3, -16069), z5);
  w4 = _mm256_add_epi32(Mul(w4, -3196), z5);
  o0 = _mm256_add_epi32(o0, _mm256_add_epi32(w1, w3));
  o1 = _mm256_add_epi32(o1, _mm256_add_epi32(w2, w4));
  o2 = _mm256_add_epi32(o2, _mm256_add_epi32(w2, w3));
  o3 = _mm256_add_epi32(o3, _mm256_add_epi32(w1, w4));

  // Outputs k and 7 - k share an even part and differ only in the sign of the odd part.
  out[0] = _mm256_add_epi32(tmp10, o3);
  out[7] = _mm256_sub_epi32(tmp10, o3);
  out[1] = _mm256_add_epi32(tmp11, o2);
  out[6] = _mm256_sub_epi32(tmp11, o2);
  out[2] = _mm256_add_epi32(tmp12, o1);
  out[5] = _mm256_sub_epi32(tmp12, o1);
  out[3] = _mm256_add_epi32(tmp13, o0);
  out[4] = _mm256_sub_epi32(tmp13, o0);
}

// The unpack steps work inside each 128-bit half, so s0 ends up with column 0 of rows 0 to 3 in
// its low half and column 4 of the same rows in its high half. The permutes then join halves from
// rows 0 to 3 and rows 4 to 7, which is why out[0] and out[4] come from the same pair.
inline void Transpose8x8(const __m256i* r, __m256i* out) {
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i s0 = _mm256_unpacklo_epi64(t0, t2), s1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i s2 = _mm256_unpacklo_epi64(t1, t3), s3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i s4 = _mm256_unpacklo_epi64(t4, t6), s5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i s6 = _mm256_unpacklo_epi64(t5, t7), s7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = _mm256_permute2x128_si256(s0, s4, 0x20);
  out[4] = _mm256_permute2x128_si256(s0, s4, 0x31);
  out[1] = _mm256_permute2x128_si256(s1, s5, 0x20);
  out[5] = _mm256_permute2x128_si256(s1, s5, 0x31);
  out[2] = _mm256_permute2x128_si256(s2, s6, 0x20);
  out[6] = _mm256_permute2x128_si256(s2, s6, 0x31);
  out[3] = _mm256_permute2x128_si256(s3, s7, 0x20);
  out[7] = _mm256_permute2x128_si256(s3, s7, 0x31);
}

}  // namespace

namespace {

// The transform into eight rows of int16 residuals (or samples).
inline void Transform(const int16_t* block, __m128i* out) {
  __m256i rows[8], cols[8], tmp[8];
  for (int r = 0; r < 8; ++r) {
    // The load needs a block aligned to 16 bytes. Lanes are widened to 32 bits because the
    // products with the constants do not fit 16.
    rows[r] = _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(block + r * 8)));
  }
  Transpose8x8(rows, cols);  // cols[k]: coefficient k of every row
  Idct8x8(cols, tmp);
  // Adding half the divisor rounds to nearest. This pass drops 12 of the 13 fractional bits and
  // keeps one for precision; the second drops 17, which includes the transform's division by 8. A
  // lone DC of 80 becomes 160 here and 10 at the end.
  const __m256i row_round = _mm256_set1_epi32(1 << 11);
  for (int k = 0; k < 8; ++k) tmp[k] = _mm256_srai_epi32(_mm256_add_epi32(tmp[k], row_round), 12);
  Transpose8x8(tmp, rows);  // rows[j]: row j of the first pass, by column
  // The second pass runs down the columns, so tmp[k] is already output row k and no third
  // transpose is needed.
  Idct8x8(rows, tmp);
  const __m256i column_round = _mm256_set1_epi32(1 << 16);
  for (int k = 0; k < 8; ++k) {
    __m256i x = _mm256_srai_epi32(_mm256_add_epi32(tmp[k], column_round), 17);
    // Without this wrap the pack below would saturate: 40000 would become 32767, where storing it
    // in an int16 gives -25536.
    x = _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);  // int16 wrap, as the reference stores
    out[k] = _mm_packs_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  }
}

// Four aligned 32-byte stores cover the 64 coefficients, so the block must be aligned to 32 bytes,
// more than the loads in Transform ask for.
inline void Clear(int16_t* block) {
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < 64; i += 16) _mm256_store_si256(reinterpret_cast<__m256i*>(block + i), zero);
}

}  // namespace

// Results replace the coefficients, so unlike the put and add variants this one does not clear the
// block.
void IdctAvx2(int16_t* block) {
  __m128i rows[8];
  Transform(block, rows);
  for (int k = 0; k < 8; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(block + k * 8), rows[k]);
}

namespace {

// Which rows and columns hold coefficients: kRowOnly when only row 0 does,
// kColumnOnly when only column 0 does.
enum Sparseness { kFull, kRowOnly, kColumnOnly };

// Rows 1 to 7 are tested first, so a block with only a DC coefficient, or with none, counts as
// kRowOnly.
inline Sparseness Classify(const int16_t* block) {
  const __m128i* b = reinterpret_cast<const __m128i*>(block);
  __m128i rest = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_load_si128(b + 1), _mm_load_si128(b + 2)),
                                           _mm_or_si128(_mm_load_si128(b + 3), _mm_load_si128(b + 4))),
                              _mm_or_si128(_mm_or_si128(_mm_load_si128(b + 5), _mm_load_si128(b + 6)),
                                           _mm_load_si128(b + 7)));
  if (_mm_testz_si128(rest, rest)) return kRowOnly;
  __m128i all = _mm_or_si128(rest, _mm_load_si128(b));
  // _mm_set_epi16 lists the highest lane first, so the final 0 leaves column 0 out of the test.
  if (_mm_testz_si128(all, _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0))) return kColumnOnly;
  return kFull;
}

}  // namespace

// A sparse block takes a shortcut with the full transform's results. Each path ends in Clear,
// which keeps the promise that the block is left zero.
void IdctPutAvx2(int16_t* block, uint8_t* dst, int stride) {
  Sparseness kind = Classify(block);
  if (kind != kFull) {
    alignas(16) int16_t values[8];
    if (kind == kRowOnly) {
      IdctFirstRow(block, values);
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(values));
      // The pack clamps to 0..255, and the same eight bytes serve all eight rows.
      __m128i p = _mm_packus_epi16(v, v);
      for (int k = 0; k < 8; ++k) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), p);
    } else {
      IdctFirstColumn(block, values);
      for (int k = 0; k < 8; ++k) {
        int v = values[k] < 0 ? 0 : (values[k] > 255 ? 255 : values[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), _mm_set1_epi8(static_cast<char>(v)));
      }
    }
    Clear(block);
    return;
  }
  __m128i rows[8];
  Transform(block, rows);
  for (int k = 0; k < 8; k += 2) {
    // One pack clamps two rows: the low eight bytes are row k, and the shift brings down row k +
    // 1.
    __m128i p = _mm_packus_epi16(rows[k], rows[k + 1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (k + 1) * stride), _mm_srli_si128(p, 8));
  }
  Clear(block);
}

// Residuals stay in signed 16-bit lanes until they are added to the widened pixels; only the final
// unsigned pack clamps to 0..255.
void IdctAddAvx2(int16_t* block, uint8_t* dst, int stride) {
  const __m128i zero = _mm_setzero_si128();
  Sparseness kind = Classify(block);
  if (kind != kFull) {
    alignas(16) int16_t values[8];
    if (kind == kRowOnly) {
      IdctFirstRow(block, values);
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(values));
      for (int k = 0; k < 8; ++k) {
        __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + k * stride)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), _mm_packus_epi16(_mm_adds_epi16(d, v), zero));
      }
    } else {
      IdctFirstColumn(block, values);
      for (int k = 0; k < 8; ++k) {
        __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + k * stride)), zero);
        // Every pixel of row k gets the same residual, as only column 0 held coefficients.
        __m128i v = _mm_set1_epi16(values[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), _mm_packus_epi16(_mm_adds_epi16(d, v), zero));
      }
    }
    Clear(block);
    return;
  }
  __m128i rows[8];
  Transform(block, rows);
  for (int k = 0; k < 8; ++k) {
    __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + k * stride)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + k * stride), _mm_packus_epi16(_mm_adds_epi16(d, rows[k]), zero));
  }
  Clear(block);
}

}  // namespace movara::detail
