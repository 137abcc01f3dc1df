// AVX2 colour conversion and downsampling: the reference sums computed in
// 32-bit lanes (multiply-adds on pairs of 16-bit samples), identical results.
#include <immintrin.h>

#include "dsp/rgb_ycc.h"

namespace corvel::detail {
namespace {

// Shuffle masks that pick channel `ch` of 16 packed pixels out of one of
// the three 16-byte chunks they span (0x80 leaves a zero).
struct DeinterleaveMasks {
  // Indexed as m[channel][chunk]. Each output byte is picked by exactly one of a channel's three
  // masks.
  __m128i m[3][3];
  DeinterleaveMasks() {
    for (int ch = 0; ch < 3; ++ch) {
      for (int chunk = 0; chunk < 3; ++chunk) {
        alignas(16) uint8_t bytes[16];
        for (int i = 0; i < 16; ++i) {
          const int src = 3 * i + ch;
          // For ch = 1 and i = 5, src is 16, so chunk 1 supplies its byte 0 while the masks for
          // chunks 0 and 2 hold 0x80 there.
          bytes[i] = src / 16 == chunk ? static_cast<uint8_t>(src % 16) : 0x80;
        }
        m[ch][chunk] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
      }
    }
  }
};

// A plain OR can merge the three shuffles because at each output position two of them are zero.
inline __m128i Channel(const DeinterleaveMasks& k, int ch, __m128i a, __m128i b, __m128i c) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, k.m[ch][0]), _mm_shuffle_epi8(b, k.m[ch][1])),
                      _mm_shuffle_epi8(c, k.m[ch][2]));
}

// lo multiplies the first operand of the matching unpack and hi the second. The uint16_t casts
// keep the sign bits of a negative lo from overwriting hi.
inline __m256i Pair(int16_t lo, int16_t hi) {
  return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                                                static_cast<uint16_t>(lo)));
}

// 16 results of 32 bits (in unpack order) to 16 bytes in pixel order.
inline void Store16(uint8_t* out, __m256i lo, __m256i hi) {
  // Both sums are non-negative and below 2^24, so the logical shift leaves 0 to 255 and neither
  // pack saturates.
  const __m256i words = _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
  // Packing works per 128-bit lane and leaves pixels 0-7 in quadword 0 and 8-15 in quadword 2. The
  // selector 0x08 brings those two together in the low half.
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

}  // namespace

void RgbToYccRowAvx2(const int32_t* tables, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                     uint32_t width) {
  static const DeinterleaveMasks masks;
  // Y = 19595 r + 38470 g + 7471 b + 32768, with 38470 split in two halves
  // so that every constant fits 16 bits.
  const __m256i k_rg_y = Pair(19595, 19235), k_bg_y = Pair(7471, 19235);
  // The third weight of each chroma sum is +32768, one more than int16_t can hold, so it is left
  // out here and added as a shift by 15.
  const __m256i k_rg_cb = Pair(-11059, -21709), k_gb_cr = Pair(-27439, -5329);
  // 8421375 is 128 * 65536 + 32767. Pure blue gives Cb = (8421375 + 255 * 32768) >> 16 = 255, and
  // pure yellow leaves 65535, which shifts down to 0.
  const __m256i round_y = _mm256_set1_epi32(32768), offset_c = _mm256_set1_epi32(8421375);
  uint32_t i = 0;
  // Each pass reads exactly 48 bytes, so the loads never go beyond the row's 3 * width bytes.
  for (; i + 16 <= width; i += 16, rgb += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 32));
    const __m256i r = _mm256_cvtepu8_epi16(Channel(masks, 0, a, b, c));
    const __m256i g = _mm256_cvtepu8_epi16(Channel(masks, 1, a, b, c));
    const __m256i bl = _mm256_cvtepu8_epi16(Channel(masks, 2, a, b, c));
    const __m256i rg_lo = _mm256_unpacklo_epi16(r, g), rg_hi = _mm256_unpackhi_epi16(r, g);
    const __m256i bg_lo = _mm256_unpacklo_epi16(bl, g), bg_hi = _mm256_unpackhi_epi16(bl, g);
    const __m256i gb_lo = _mm256_unpacklo_epi16(g, bl), gb_hi = _mm256_unpackhi_epi16(g, bl);
    const __m256i zero = _mm256_setzero_si256();
    // Unpacking with zero widens to 32 bits in the same pixel order as the multiply-add results,
    // so the sums line up.
    const __m256i r_lo = _mm256_slli_epi32(_mm256_unpacklo_epi16(r, zero), 15);
    const __m256i r_hi = _mm256_slli_epi32(_mm256_unpackhi_epi16(r, zero), 15);
    const __m256i b_lo = _mm256_slli_epi32(_mm256_unpacklo_epi16(bl, zero), 15);
    const __m256i b_hi = _mm256_slli_epi32(_mm256_unpackhi_epi16(bl, zero), 15);

    const __m256i y_lo = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(rg_lo, k_rg_y), _mm256_madd_epi16(bg_lo, k_bg_y)), round_y);
    const __m256i y_hi = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(rg_hi, k_rg_y), _mm256_madd_epi16(bg_hi, k_bg_y)), round_y);
    Store16(y + i, y_lo, y_hi);
    const __m256i cb_lo = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_lo, k_rg_cb), b_lo), offset_c);
    const __m256i cb_hi = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_hi, k_rg_cb), b_hi), offset_c);
    Store16(cb + i, cb_lo, cb_hi);
    const __m256i cr_lo = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(gb_lo, k_gb_cr), r_lo), offset_c);
    const __m256i cr_hi = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(gb_hi, k_gb_cr), r_hi), offset_c);
    Store16(cr + i, cr_lo, cr_hi);
  }
  // rgb has already moved past the converted pixels, whereas the output pointers still need the
  // offset i.
  if (i < width) RgbToYccRowScalar(tables, rgb, y + i, cb + i, cr + i, width - i);
}

void DownsampleH2V1Avx2(const uint8_t* in, uint8_t* out, uint32_t out_width) {
  const __m256i ones = _mm256_set1_epi8(1);
  // The bias makes halves round down at even outputs and up at odd ones: the pair 10, 11 gives 21
  // >> 1 = 10 or 22 >> 1 = 11.
  const __m256i bias = _mm256_set1_epi32(0x00010000);  // 0, 1, 0, 1 in 16-bit lanes
  uint32_t i = 0;
  for (; i + 32 <= out_width; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 32));
    // maddubs with ones adds neighbouring bytes into 16-bit lanes; the sum is at most 510, so
    // nothing saturates.
    const __m256i sa = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(a, ones), bias), 1);
    const __m256i sb = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(b, ones), bias), 1);
    // The pack interleaves the lanes of sa and sb, and 0xD8 swaps the middle quadwords to restore
    // pixel order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(sa, sb), 0xD8));
  }
  // i is a multiple of 32 and therefore even, so the tail begins at the even phase of the
  // alternating bias.
  if (i < out_width) DownsampleH2V1Scalar(in + 2 * i, out + i, out_width - i);
}

void DownsampleH2V2Avx2(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width) {
  const __m256i ones = _mm256_set1_epi8(1);
  // A four-sample sum of 6 becomes 7 >> 2 = 1 at even outputs and 8 >> 2 = 2 at odd ones.
  const __m256i bias = _mm256_set1_epi32(0x00020001);  // 1, 2, 1, 2 in 16-bit lanes
  uint32_t i = 0;
  for (; i + 32 <= out_width; i += 32) {
    __m256i sums[2];
    // Each half turns 32 bytes from both rows into 16 averages.
    for (int h = 0; h < 2; ++h) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in0 + 2 * i + 32 * h));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in1 + 2 * i + 32 * h));
      const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
      // The largest value is 4 * 255 + 2 = 1022, which shifts to 255, so the later pack does not
      // clamp.
      sums[h] = _mm256_srli_epi16(_mm256_add_epi16(s, bias), 2);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(sums[0], sums[1]), 0xD8));
  }
  if (i < out_width) DownsampleH2V2Scalar(in0 + 2 * i, in1 + 2 * i, out + i, out_width - i);
}

}  // namespace corvel::detail
