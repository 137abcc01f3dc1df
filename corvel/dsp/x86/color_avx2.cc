// AVX2 YCbCr to RGB, 16 pixels per step in 16-bit lanes. The table entries of
// the plain kernels are recomputed exactly:
//   cr_to_r[cr] = x + ((26345 x + 2^15) >> 16)             (91881 = 2^16 + 26345)
//   cb_to_b[cb] = 2x + ((-14942 x + 2^15) >> 16)           (116130 = 2^17 - 14942)
//   green       = ((-22554 xb + 18734 xr + 2^15) >> 16) - xr  (46802 = 2^16 - 18734)
// and (p + 2^15) >> 16 equals ((p >> 15) + 1) >> 1, where p >> 15 is the high
// half of 2x times the constant. Sums stay within the range-limit table's
// -256..639, where the saturating packs clamp exactly as it does.
#include <immintrin.h>

#include <array>

#include "dsp/color.h"

namespace corvel::detail {
namespace {

using V = __m256i;

struct Terms {
  V red, green, blue;  // 16 int16 lanes, in pixel order
};

inline Terms ChromaTerms(__m128i cb8, __m128i cr8) {
  const V bias = _mm256_set1_epi16(128), one = _mm256_set1_epi16(1);
  V xb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(cb8), bias);
  V xr = _mm256_sub_epi16(_mm256_cvtepu8_epi16(cr8), bias);
  V qr = _mm256_mulhi_epi16(_mm256_add_epi16(xr, xr), _mm256_set1_epi16(26345));
  V qb = _mm256_mulhi_epi16(_mm256_add_epi16(xb, xb), _mm256_set1_epi16(-14942));
  Terms t;
  t.red = _mm256_add_epi16(xr, _mm256_srai_epi16(_mm256_add_epi16(qr, one), 1));
  t.blue = _mm256_add_epi16(_mm256_add_epi16(xb, xb), _mm256_srai_epi16(_mm256_add_epi16(qb, one), 1));
  const V k = _mm256_set1_epi32((18734 << 16) | (-22554 & 0xFFFF));
  const V half = _mm256_set1_epi32(1 << 15);
  V lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(xb, xr), k), half), 16);
  V hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(xb, xr), k), half), 16);
  t.green = _mm256_sub_epi16(_mm256_packs_epi32(lo, hi), xr);
  return t;
}

constexpr std::array<uint8_t, 16> InterleaveMask(int chunk, int channel) {
  std::array<uint8_t, 16> m{};
  for (int p = 0; p < 16; ++p) {
    int j = 16 * chunk + p;
    m[p] = j % 3 == channel ? static_cast<uint8_t>(j / 3) : 0x80;
  }
  return m;
}

template <int chunk, int channel>
inline __m128i Mask() {
  static constexpr std::array<uint8_t, 16> m = InterleaveMask(chunk, channel);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data()));
}

template <int chunk>
inline __m128i Chunk(__m128i r, __m128i g, __m128i b) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, Mask<chunk, 0>()), _mm_shuffle_epi8(g, Mask<chunk, 1>())),
                      _mm_shuffle_epi8(b, Mask<chunk, 2>()));
}

// y: 16 luma samples as int16 lanes; writes 48 bytes.
inline void Store16(V y, const Terms& t, uint8_t* out) {
  V rg = _mm256_permute4x64_epi64(
      _mm256_packus_epi16(_mm256_add_epi16(y, t.red), _mm256_add_epi16(y, t.green)), 0xD8);
  V bb = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_add_epi16(y, t.blue), _mm256_setzero_si256()), 0xD8);
  __m128i r = _mm256_castsi256_si128(rg), g = _mm256_extracti128_si256(rg, 1), b = _mm256_castsi256_si128(bb);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Chunk<0>(r, g, b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), Chunk<1>(r, g, b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), Chunk<2>(r, g, b));
}

// 256-bit form of the interleave: each 128-bit lane builds its chunk of 16
// pixels at once, so 32 pixels take nine shuffles and three lane moves.
template <int chunk>
inline V Chunk32(V r, V g, V b) {
  const V mr = _mm256_broadcastsi128_si256(Mask<chunk, 0>());
  const V mg = _mm256_broadcastsi128_si256(Mask<chunk, 1>());
  const V mb = _mm256_broadcastsi128_si256(Mask<chunk, 2>());
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, mr), _mm256_shuffle_epi8(g, mg)),
                         _mm256_shuffle_epi8(b, mb));
}

// Channel values of 32 pixels (two sets of 16 int16 lanes, pixels 0..15 and
// 16..31) as 32 bytes in pixel order.
inline V PackPixels(V lo, V hi) { return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8); }

// y_lo, y_hi: luma of pixels 0..15 and 16..31 as int16 lanes; a, b: the
// chroma terms for those pixels. Writes 96 bytes.
inline void Store32(V y_lo, V y_hi, const Terms& a, const Terms& b, uint8_t* out) {
  V r = PackPixels(_mm256_add_epi16(y_lo, a.red), _mm256_add_epi16(y_hi, b.red));
  V g = PackPixels(_mm256_add_epi16(y_lo, a.green), _mm256_add_epi16(y_hi, b.green));
  V bl = PackPixels(_mm256_add_epi16(y_lo, a.blue), _mm256_add_epi16(y_hi, b.blue));
  V c0 = Chunk32<0>(r, g, bl), c1 = Chunk32<1>(r, g, bl), c2 = Chunk32<2>(r, g, bl);
  _mm256_storeu_si256(reinterpret_cast<V*>(out), _mm256_permute2x128_si256(c0, c1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<V*>(out + 32), _mm256_permute2x128_si256(c2, c0, 0x30));
  _mm256_storeu_si256(reinterpret_cast<V*>(out + 64), _mm256_permute2x128_si256(c1, c2, 0x31));
}

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Each of the 16 chroma terms repeated for two neighbouring pixels: pixels
// 0..15 and 16..31.
inline void Double(V t, V* first, V* second) {
  V lo = _mm256_unpacklo_epi16(t, t), hi = _mm256_unpackhi_epi16(t, t);
  *first = _mm256_permute2x128_si256(lo, hi, 0x20);
  *second = _mm256_permute2x128_si256(lo, hi, 0x31);
}

}  // namespace

void YccToRgbRowAvx2(const uint8_t* const* in, int components, uint8_t* out, unsigned width,
                     const ColorTables& tables, const uint8_t* range_limit) {
  const uint8_t *y = in[0], *cb = in[1], *cr = in[2];
  unsigned i = 0;
  for (; i + 32 <= width; i += 32) {
    Terms a = ChromaTerms(Load16(cb + i), Load16(cr + i));
    Terms b = ChromaTerms(Load16(cb + i + 16), Load16(cr + i + 16));
    Store32(_mm256_cvtepu8_epi16(Load16(y + i)), _mm256_cvtepu8_epi16(Load16(y + i + 16)), a, b, out + 3 * i);
  }
  for (; i + 16 <= width; i += 16) {
    Terms t = ChromaTerms(Load16(cb + i), Load16(cr + i));
    Store16(_mm256_cvtepu8_epi16(Load16(y + i)), t, out + 3 * i);
  }
  if (i < width) {
    const uint8_t* rest[3] = {y + i, cb + i, cr + i};
    YccToRgbRowScalar(rest, components, out + 3 * i, width - i, tables, range_limit);
  }
}

void MergedRowsAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
                    uint8_t* out0, uint8_t* out1, unsigned width, const ColorTables& tables,
                    const uint8_t* range_limit) {
  unsigned c = 0;  // chroma index; luma index 2c
  for (; 2 * c + 32 <= width; c += 16) {
    Terms t = ChromaTerms(Load16(cb + c), Load16(cr + c));
    Terms a, b;
    Double(t.red, &a.red, &b.red);
    Double(t.green, &a.green, &b.green);
    Double(t.blue, &a.blue, &b.blue);
    Store32(_mm256_cvtepu8_epi16(Load16(y0 + 2 * c)), _mm256_cvtepu8_epi16(Load16(y0 + 2 * c + 16)), a, b,
            out0 + 6 * c);
    if (out1)
      Store32(_mm256_cvtepu8_epi16(Load16(y1 + 2 * c)), _mm256_cvtepu8_epi16(Load16(y1 + 2 * c + 16)), a, b,
              out1 + 6 * c);
  }
  if (2 * c < width)
    MergedRowsScalar(y0 + 2 * c, out1 ? y1 + 2 * c : nullptr, cb + c, cr + c, out0 + 6 * c,
                     out1 ? out1 + 6 * c : nullptr, width - 2 * c, tables, range_limit);
}

}  // namespace corvel::detail
