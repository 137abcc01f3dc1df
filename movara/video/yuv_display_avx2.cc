// The overlay conversion sixteen pixels of a row pair at a time: the chroma
// tables come from exact multipliers (checked against the tables when the
// kernel is chosen), channels are clamped in 16-bit lanes and packed into
// pixels with the format's shifts.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "video/yuv_display.h"

namespace movara::detail {

namespace {

// Eight table values from eight chroma bytes.
inline __m256i Table(__m256i centred, __m256i magnitude, int multiplier, bool same_sign) {
  __m256i v = _mm256_srli_epi32(_mm256_mullo_epi32(magnitude, _mm256_set1_epi32(multiplier)), 16);
  return _mm256_sign_epi32(v, same_sign ? centred : _mm256_sub_epi32(_mm256_setzero_si256(), centred));
}

// Each of eight 32-bit values twice, as sixteen 16-bit lanes in pixel order.
inline __m256i Twice(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi32(v, 16), _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
}

// The picture is written once and read by someone else (the display):
// streaming stores keep it from evicting the decoder's references and save
// reading each line before it is written.
template <bool Stream>
inline void Put(uint8_t* out, __m256i v) {
  if constexpr (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(v, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
}

struct Shifts {
  __m128i r_loss, g_loss, b_loss, r_shift, g_shift, b_shift;
};

inline __m256i Channel(__m256i lum, __m256i offset) {
  return _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(lum, offset), _mm256_setzero_si256()),
                          _mm256_set1_epi16(255));
}

template <int Bytes, bool Stream>
inline void Pixels16(const uint8_t* lum_row, __m256i dr, __m256i dg, __m256i db, const Shifts& s, uint8_t* out) {
  __m256i lum = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lum_row)));
  __m256i r = Channel(lum, dr), g = Channel(lum, dg), b = Channel(lum, db);
  if constexpr (Bytes == 2) {
    __m256i p = _mm256_or_si256(
        _mm256_or_si256(_mm256_sll_epi16(_mm256_srl_epi16(r, s.r_loss), s.r_shift),
                        _mm256_sll_epi16(_mm256_srl_epi16(g, s.g_loss), s.g_shift)),
        _mm256_sll_epi16(_mm256_srl_epi16(b, s.b_loss), s.b_shift));
    Put<Stream>(out, p);
  } else {
    for (int half = 0; half < 2; ++half) {
      __m256i r32 = _mm256_cvtepu16_epi32(half ? _mm256_extracti128_si256(r, 1) : _mm256_castsi256_si128(r));
      __m256i g32 = _mm256_cvtepu16_epi32(half ? _mm256_extracti128_si256(g, 1) : _mm256_castsi256_si128(g));
      __m256i b32 = _mm256_cvtepu16_epi32(half ? _mm256_extracti128_si256(b, 1) : _mm256_castsi256_si128(b));
      __m256i p = _mm256_or_si256(
          _mm256_or_si256(_mm256_sll_epi32(_mm256_srl_epi32(r32, s.r_loss), s.r_shift),
                          _mm256_sll_epi32(_mm256_srl_epi32(g32, s.g_loss), s.g_shift)),
          _mm256_sll_epi32(_mm256_srl_epi32(b32, s.b_loss), s.b_shift));
      Put<Stream>(out + half * 32, p);
    }
  }
}

template <int Bytes, bool Stream>
void Convert(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch, uint8_t* dst,
             int dst_pitch, int w, int h, const DisplayFormat& f) {
  YuvMultipliers m;
  OverlayMultipliers(&m);
  Shifts s = {_mm_cvtsi32_si128(f.r_loss),  _mm_cvtsi32_si128(f.g_loss),  _mm_cvtsi32_si128(f.b_loss),
              _mm_cvtsi32_si128(f.r_shift), _mm_cvtsi32_si128(f.g_shift), _mm_cvtsi32_si128(f.b_shift)};
  const __m256i centre = _mm256_set1_epi32(128);
  const int vector_width = w & ~15;
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* y1 = y + row * y_pitch;
    const uint8_t* r_row = cr + (row / 2) * c_pitch;
    const uint8_t* b_row = cb + (row / 2) * c_pitch;
    uint8_t* d1 = dst + row * dst_pitch;
    for (int x = 0; x < vector_width; x += 16) {
      __m256i cr_c = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r_row + x / 2))), centre);
      __m256i cb_c = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b_row + x / 2))), centre);
      __m256i cr_a = _mm256_abs_epi32(cr_c), cb_a = _mm256_abs_epi32(cb_c);
      __m256i dr = Twice(Table(cr_c, cr_a, m.cr_r, true));
      __m256i dg = Twice(_mm256_add_epi32(Table(cr_c, cr_a, m.cr_g, false), Table(cb_c, cb_a, m.cb_g, false)));
      __m256i db = Twice(Table(cb_c, cb_a, m.cb_b, true));
      Pixels16<Bytes, Stream>(y1 + x, dr, dg, db, s, d1 + x * Bytes);
      Pixels16<Bytes, Stream>(y1 + y_pitch + x, dr, dg, db, s, d1 + dst_pitch + x * Bytes);
    }
    if (vector_width < w) {
      ConvertYv12Scalar(y1 + vector_width, y_pitch, r_row + vector_width / 2, b_row + vector_width / 2, c_pitch,
                        d1 + vector_width * Bytes, dst_pitch, w - vector_width, 2, f);
    }
  }
}

}  // namespace

void ConvertYv12Avx2(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch,
                     uint8_t* dst, int dst_pitch, int w, int h, const DisplayFormat& f) {
  bool aligned = (reinterpret_cast<uintptr_t>(dst) & 15) == 0 && (dst_pitch & 15) == 0;
  if (f.bytes == 2) {
    if (aligned) {
      Convert<2, true>(y, y_pitch, cr, cb, c_pitch, dst, dst_pitch, w, h, f);
    } else {
      Convert<2, false>(y, y_pitch, cr, cb, c_pitch, dst, dst_pitch, w, h, f);
    }
  } else if (aligned) {
    Convert<4, true>(y, y_pitch, cr, cb, c_pitch, dst, dst_pitch, w, h, f);
  } else {
    Convert<4, false>(y, y_pitch, cr, cb, c_pitch, dst, dst_pitch, w, h, f);
  }
  _mm_sfence();
}

}  // namespace movara::detail
