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
  // Shifting the magnitude, not the signed product, truncates towards zero on both sides of 128.
  // With a multiplier of 98304 and a chroma byte of 125, the magnitude is 3, the product 294912
  // and the shifted value 4, which becomes -4 below; shifting -294912 arithmetically would give
  // -5.
  __m256i v = _mm256_srli_epi32(_mm256_mullo_epi32(magnitude, _mm256_set1_epi32(multiplier)), 16);
  return _mm256_sign_epi32(v, same_sign ? centred : _mm256_sub_epi32(_mm256_setzero_si256(), centred));
}

// Each of eight 32-bit values twice, as sixteen 16-bit lanes in pixel order.
inline __m256i Twice(__m256i v) {
  // The mask clears the upper half of a negative value before the OR. For -4 (0xFFFFFFFC) the
  // result is 0xFFFCFFFC, -4 in both lanes; without the mask the sign bits would turn the upper
  // lane into -1.
  return _mm256_or_si256(_mm256_slli_epi32(v, 16), _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
}

// The picture is written once and read by someone else (the display):
// streaming stores keep it from evicting the decoder's references and save
// reading each line before it is written.
template <bool Stream>
inline void Put(uint8_t* out, __m256i v) {
  if constexpr (Stream) {
    // Two 16-byte stores instead of one of 32 bytes, because a streaming store faults unless its
    // address is a multiple of its size. This way 16-byte alignment of the destination is enough.
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(v, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
}

// Shift counts as the vector shift instructions take them, in the low bits of a 128-bit register,
// so they can be set at run time and one kernel serves every combination of losses and shifts.
struct Shifts {
  __m128i r_loss, g_loss, b_loss, r_shift, g_shift, b_shift;
};

// The sum is signed and is clamped before anything shifts it: 200 + 90 becomes 255 and 20 - 90
// becomes 0. The logical shifts and ORs in the callers rely on lanes within 0..255.
inline __m256i Channel(__m256i lum, __m256i offset) {
  return _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(lum, offset), _mm256_setzero_si256()),
                          _mm256_set1_epi16(255));
}

// Writes sixteen pixels of one row, 32 or 64 bytes. The offsets must already be doubled to one per
// pixel, so the same three vectors serve both rows of a pair.
template <int Bytes, bool Stream>
inline void Pixels16(const uint8_t* lum_row, __m256i dr, __m256i dg, __m256i db, const Shifts& s, uint8_t* out) {
  __m256i lum = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lum_row)));
  __m256i r = Channel(lum, dr), g = Channel(lum, dg), b = Channel(lum, db);
  if constexpr (Bytes == 2) {
    // With a red loss of 3 and a shift of 11, a red value of 255 becomes 31 and then 0xF800. The
    // three fields can be ORed as long as the format's channels do not overlap.
    __m256i p = _mm256_or_si256(
        _mm256_or_si256(_mm256_sll_epi16(_mm256_srl_epi16(r, s.r_loss), s.r_shift),
                        _mm256_sll_epi16(_mm256_srl_epi16(g, s.g_loss), s.g_shift)),
        _mm256_sll_epi16(_mm256_srl_epi16(b, s.b_loss), s.b_shift));
    Put<Stream>(out, p);
  } else {
    // Sixteen-bit lanes cannot hold a 32-bit pixel, so each half is widened first. The low half
    // holds the first eight pixels and goes to the lower address; bits that belong to no channel
    // stay zero.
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

// The general kernel, for any shifts. With Stream set, dst and dst_pitch must be multiples of 16.
// It leaves the store fence to the caller, and a last row without a partner is not converted.
template <int Bytes, bool Stream>
void Convert(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch, uint8_t* dst,
             int dst_pitch, int w, int h, const DisplayFormat& f) {
  YuvMultipliers m;
  OverlayMultipliers(&m);
  Shifts s = {_mm_cvtsi32_si128(f.r_loss),  _mm_cvtsi32_si128(f.g_loss),  _mm_cvtsi32_si128(f.b_loss),
              _mm_cvtsi32_si128(f.r_shift), _mm_cvtsi32_si128(f.g_shift), _mm_cvtsi32_si128(f.b_shift)};
  const __m256i centre = _mm256_set1_epi32(128);
  // The part done in whole vectors: for w = 730 this is 720, and the last 10 pixels of each row go
  // to the scalar converter.
  const int vector_width = w & ~15;
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* y1 = y + row * y_pitch;
    const uint8_t* r_row = cr + (row / 2) * c_pitch;
    const uint8_t* b_row = cb + (row / 2) * c_pitch;
    uint8_t* d1 = dst + row * dst_pitch;
    for (int x = 0; x < vector_width; x += 16) {
      // Loads exactly eight chroma bytes, enough for sixteen pixels, since each sample covers two
      // columns.
      __m256i cr_c = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r_row + x / 2))), centre);
      __m256i cb_c = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b_row + x / 2))), centre);
      __m256i cr_a = _mm256_abs_epi32(cr_c), cb_a = _mm256_abs_epi32(cb_c);
      __m256i dr = Twice(Table(cr_c, cr_a, m.cr_r, true));
      // Green takes a share from both chroma planes, each with the opposite sign. Each share is
      // truncated by itself before the sum; adding the products and shifting once could come out
      // one higher in magnitude.
      __m256i dg = Twice(_mm256_add_epi32(Table(cr_c, cr_a, m.cr_g, false), Table(cb_c, cb_a, m.cb_g, false)));
      __m256i db = Twice(Table(cb_c, cb_a, m.cb_b, true));
      Pixels16<Bytes, Stream>(y1 + x, dr, dg, db, s, d1 + x * Bytes);
      Pixels16<Bytes, Stream>(y1 + y_pitch + x, dr, dg, db, s, d1 + dst_pitch + x * Bytes);
    }
    // The height is 2 because only the current row pair is finished here. vector_width is a
    // multiple of 16, so halving it gives the exact chroma position. A picture narrower than 16 is
    // converted entirely by this call.
    if (vector_width < w) {
      ConvertYv12Scalar(y1 + vector_width, y_pitch, r_row + vector_width / 2, b_row + vector_width / 2, c_pitch,
                        d1 + vector_width * Bytes, dst_pitch, w - vector_width, 2, f);
    }
  }
}

// Thirty-two pixels of a row pair at a time onto a 32-bit surface whose
// channels are whole bytes: channel R in byte RByte of the pixel, and so on.
// The chroma tables in 16-bit lanes, the clamping by saturation, the pixels
// put together from 16-bit halves.
struct Chroma16 {
  // Indexed like YuvMultipliers16: cr_r, cr_g, cb_g, cb_b. A lane of whole is a mask, all ones or
  // zero, and fraction is read as unsigned.
  __m256i whole[4], fraction[4];
};

inline __m256i Table16(__m256i centred, __m256i magnitude, const Chroma16& k, int t, bool same_sign) {
  // The product would overflow 16 bits, so the multiplier is split and only the high half of the
  // fraction's product is kept. For 98304, whole is 1 and fraction 32768: a magnitude of 3 gives 3
  // + 1 = 4, as in Table. The multiply must be unsigned, as fractions may exceed 32767.
  __m256i v = _mm256_add_epi16(_mm256_and_si256(magnitude, k.whole[t]), _mm256_mulhi_epu16(magnitude, k.fraction[t]));
  return _mm256_sign_epi16(v, same_sign ? centred : _mm256_sub_epi16(_mm256_setzero_si256(), centred));
}

// Sixteen chroma bytes, centred, in the lane order that duplicating by
// unpacking puts back in pixel order.
inline __m256i LoadChroma(const uint8_t* p) {
  // Unpacking works within each 128-bit half, so the middle two quarters are swapped beforehand.
  // Unpacking low then yields samples 0..7 doubled, for pixels 0..15, and unpacking high yields
  // samples 8..15, for pixels 16..31.
  __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_sub_epi16(_mm256_permute4x64_epi64(v, 0xD8), _mm256_set1_epi16(128));
}

template <int RByte, int GByte, int BByte, bool Stream>
inline void Row32(const uint8_t* lum, const __m256i* dr, const __m256i* dg, const __m256i* db, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
  for (int half = 0; half < 2; ++half) {
    __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lum + half * 16)));
    __m256i r = _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(y, dr[half]), zero), top);
    __m256i g = _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(y, dg[half]), zero), top);
    __m256i b = _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(y, db[half]), zero), top);
    // The byte that no channel claims keeps this zero, so the fourth byte of each pixel is written
    // as 0.
    __m256i bytes[4] = {zero, zero, zero, zero};
    bytes[RByte] = r;
    bytes[GByte] = g;
    bytes[BByte] = b;
    // Values are at most 255, so two fit in one 16-bit lane without touching. For channel bytes 2,
    // 1, 0 the low half is green << 8 | blue and the high half is red.
    __m256i low = _mm256_or_si256(bytes[0], _mm256_slli_epi16(bytes[1], 8));
    __m256i high = _mm256_or_si256(bytes[2], _mm256_slli_epi16(bytes[3], 8));
    // Because of the per-half unpacking, a holds pixels 0..3 and 8..11, and c holds 4..7 and
    // 12..15. The permutes below join them into 0..7 and 8..15.
    __m256i a = _mm256_unpacklo_epi16(low, high), c = _mm256_unpackhi_epi16(low, high);
    Put<Stream>(out + half * 64, _mm256_permute2x128_si256(a, c, 0x20));
    Put<Stream>(out + half * 64 + 32, _mm256_permute2x128_si256(a, c, 0x31));
  }
}

template <int RByte, int GByte, int BByte, bool Stream>
void ConvertBytes(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch, uint8_t* dst,
                  int dst_pitch, int w, int h, const DisplayFormat& f) {
  YuvMultipliers16 m;
  OverlayMultipliers16(&m);
  Chroma16 k;
  for (int t = 0; t < 4; ++t) {
    // -1 sets all sixteen bits, so the AND in Table16 yields either the magnitude or zero and
    // replaces a multiplication.
    k.whole[t] = _mm256_set1_epi16(static_cast<int16_t>(m.whole[t] ? -1 : 0));
    k.fraction[t] = _mm256_set1_epi16(static_cast<int16_t>(m.fraction[t]));
  }
  const int vector_width = w & ~31;
  for (int row = 0; row + 1 < h; row += 2) {
    const uint8_t* y1 = y + row * y_pitch;
    const uint8_t* r_row = cr + (row / 2) * c_pitch;
    const uint8_t* b_row = cb + (row / 2) * c_pitch;
    uint8_t* d1 = dst + row * dst_pitch;
    for (int x = 0; x < vector_width; x += 32) {
      __m256i cr_c = LoadChroma(r_row + x / 2), cb_c = LoadChroma(b_row + x / 2);
      __m256i cr_a = _mm256_abs_epi16(cr_c), cb_a = _mm256_abs_epi16(cb_c);
      __m256i r = Table16(cr_c, cr_a, k, 0, true);
      __m256i g = _mm256_add_epi16(Table16(cr_c, cr_a, k, 1, false), Table16(cb_c, cb_a, k, 2, false));
      __m256i b = Table16(cb_c, cb_a, k, 3, true);
      const __m256i dr[2] = {_mm256_unpacklo_epi16(r, r), _mm256_unpackhi_epi16(r, r)};
      const __m256i dg[2] = {_mm256_unpacklo_epi16(g, g), _mm256_unpackhi_epi16(g, g)};
      const __m256i db[2] = {_mm256_unpacklo_epi16(b, b), _mm256_unpackhi_epi16(b, b)};
      Row32<RByte, GByte, BByte, Stream>(y1 + x, dr, dg, db, d1 + x * 4);
      Row32<RByte, GByte, BByte, Stream>(y1 + y_pitch + x, dr, dg, db, d1 + dst_pitch + x * 4);
    }
    // For w = 730 the loop covers 704 pixels, Convert takes 16 of the other 26 and passes 10 to
    // the scalar code. The destination advances by a multiple of 128 bytes, so the alignment
    // needed for streaming still holds.
    if (vector_width < w) {
      Convert<4, Stream>(y1 + vector_width, y_pitch, r_row + vector_width / 2, b_row + vector_width / 2, c_pitch,
                         d1 + vector_width * 4, dst_pitch, w - vector_width, 2, f);
    }
  }
}

using KernelFn = void (*)(const uint8_t*, int, const uint8_t*, const uint8_t*, int, uint8_t*, int, int, int,
                          const DisplayFormat&);

// The byte layouts with a kernel of their own, by (R, G, B) byte.
template <bool Stream>
KernelFn ByteKernel(int r, int g, int b) {
  // The byte positions are template arguments, so each layout is its own instantiation. For other
  // layouts the null result sends the caller to the general kernel.
  if (r == 2 && g == 1 && b == 0) return ConvertBytes<2, 1, 0, Stream>;
  if (r == 0 && g == 1 && b == 2) return ConvertBytes<0, 1, 2, Stream>;
  if (r == 3 && g == 2 && b == 1) return ConvertBytes<3, 2, 1, Stream>;
  if (r == 1 && g == 2 && b == 3) return ConvertBytes<1, 2, 3, Stream>;
  return nullptr;
}

}  // namespace

void ConvertYv12Avx2(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch,
                     uint8_t* dst, int dst_pitch, int w, int h, const DisplayFormat& f) {
  // The pitch counts as well as the start: only if both are multiples of 16 does each row begin
  // aligned.
  bool aligned = (reinterpret_cast<uintptr_t>(dst) & 15) == 0 && (dst_pitch & 15) == 0;
  YuvMultipliers16 m16;
  // No loss and shifts in whole bytes mean each channel fills one byte of the pixel. Shifts of 16,
  // 8 and 0 select bytes 2, 1 and 0, as pixels are stored little-endian.
  if (f.bytes == 4 && f.r_loss == 0 && f.g_loss == 0 && f.b_loss == 0 && f.r_shift % 8 == 0 && f.g_shift % 8 == 0 &&
      f.b_shift % 8 == 0 && OverlayMultipliers16(&m16)) {
    KernelFn fn = aligned ? ByteKernel<true>(f.r_shift / 8, f.g_shift / 8, f.b_shift / 8)
                          : ByteKernel<false>(f.r_shift / 8, f.g_shift / 8, f.b_shift / 8);
    if (fn) {
      fn(y, y_pitch, cr, cb, c_pitch, dst, dst_pitch, w, h, f);
      // Streaming stores are weakly ordered. The fence makes them visible before any later store,
      // such as one that tells another thread the picture is ready.
      _mm_sfence();
      return;
    }
  }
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
