// SSSE3 RGB to YCbCr: the AVX2 variant's arithmetic on 128-bit vectors,
// identical results to the reference tables.
#include <tmmintrin.h>

#include "dsp/rgb_ycc.h"

namespace corvel::detail {
namespace {

// Shuffle controls that gather channel ch from each 16-byte chunk of 48 interleaved bytes. Output
// byte i comes from byte 3 * i + ch: for ch 1 and i 5 that is 16, byte 0 of chunk 1. The other two
// chunks hold 0x80 there, which shuffles in zero, so the three results can be ORed.
struct Masks {
  __m128i m[3][3];
  Masks() {
    for (int ch = 0; ch < 3; ++ch)
      for (int chunk = 0; chunk < 3; ++chunk) {
        alignas(16) uint8_t bytes[16];
        for (int i = 0; i < 16; ++i) {
          const int src = 3 * i + ch;
          bytes[i] = src / 16 == chunk ? static_cast<uint8_t>(src % 16) : 0x80;
        }
        m[ch][chunk] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
      }
  }
};

// The cast of lo through uint16_t keeps a negative value from sign-extending over hi.
inline __m128i Pair(int16_t lo, int16_t hi) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                                             static_cast<uint16_t>(lo)));
}

// Eight pixels (16-bit samples) to eight bytes of Y, Cb and Cr.
inline void Convert8(__m128i r, __m128i g, __m128i b, uint8_t* y, uint8_t* cb, uint8_t* cr) {
  // The green weight 38470 does not fit a signed 16-bit lane, so half of it, 19235, is paired with
  // red and half with blue.
  const __m128i k_rg_y = Pair(19595, 19235), k_bg_y = Pair(7471, 19235);
  const __m128i k_rg_cb = Pair(-11059, -21709), k_gb_cr = Pair(-27439, -5329);
  // offset_c is 128 * 65536 + 32767. Pure blue then gives 255 * 32768 + 8421375 = 0xFFFFFF, so Cb
  // is 255; the lowest sum is 65535, never negative, so the logical shift is enough.
  const __m128i round_y = _mm_set1_epi32(32768), offset_c = _mm_set1_epi32(8421375);
  const __m128i zero = _mm_setzero_si128();
  __m128i ys[2], cbs[2], crs[2];
  for (int h = 0; h < 2; ++h) {
    const __m128i rg = h ? _mm_unpackhi_epi16(r, g) : _mm_unpacklo_epi16(r, g);
    const __m128i bg = h ? _mm_unpackhi_epi16(b, g) : _mm_unpacklo_epi16(b, g);
    const __m128i gb = h ? _mm_unpackhi_epi16(g, b) : _mm_unpacklo_epi16(g, b);
    // The weight 32768 is also too large for a signed lane, so it is applied as a shift by 15.
    const __m128i r32 = _mm_slli_epi32(h ? _mm_unpackhi_epi16(r, zero) : _mm_unpacklo_epi16(r, zero), 15);
    const __m128i b32 = _mm_slli_epi32(h ? _mm_unpackhi_epi16(b, zero) : _mm_unpacklo_epi16(b, zero), 15);
    ys[h] = _mm_srli_epi32(
        _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, k_rg_y), _mm_madd_epi16(bg, k_bg_y)), round_y), 16);
    cbs[h] = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, k_rg_cb), b32), offset_c), 16);
    crs[h] = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(gb, k_gb_cr), r32), offset_c), 16);
  }
  const __m128i yw = _mm_packs_epi32(ys[0], ys[1]), cbw = _mm_packs_epi32(cbs[0], cbs[1]),
                crw = _mm_packs_epi32(crs[0], crs[1]);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(yw, yw));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), _mm_packus_epi16(cbw, cbw));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_packus_epi16(crw, crw));
}

}  // namespace

void RgbToYccRowSsse3(const int32_t* tables, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                      uint32_t width) {
  static const Masks masks;
  const __m128i zero = _mm_setzero_si128();
  uint32_t i = 0;
  // rgb moves with the loop while the outputs are indexed by i, which is why the tail call passes
  // rgb without an offset. The tables serve only that tail.
  for (; i + 16 <= width; i += 16, rgb += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 32));
    __m128i ch[3];
    for (int k = 0; k < 3; ++k) {
      ch[k] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, masks.m[k][0]), _mm_shuffle_epi8(b, masks.m[k][1])),
                           _mm_shuffle_epi8(c, masks.m[k][2]));
    }
    Convert8(_mm_unpacklo_epi8(ch[0], zero), _mm_unpacklo_epi8(ch[1], zero), _mm_unpacklo_epi8(ch[2], zero), y + i,
             cb + i, cr + i);
    Convert8(_mm_unpackhi_epi8(ch[0], zero), _mm_unpackhi_epi8(ch[1], zero), _mm_unpackhi_epi8(ch[2], zero),
             y + i + 8, cb + i + 8, cr + i + 8);
  }
  if (i < width) RgbToYccRowScalar(tables, rgb, y + i, cb + i, cr + i, width - i);
}

}  // namespace corvel::detail
