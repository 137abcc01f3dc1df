// SSE2 kernels: residual blocks and motion-compensated prediction. Byte
// averages round up exactly as the reference does ((a + b + 1) >> 1).
#include <emmintrin.h>

#include "video/dsp.h"

namespace movara::detail {

namespace {

// W fixes the width at compile time: 16 loads a whole register, anything else loads eight bytes
// and zeroes the upper half. An 8-wide block so reads nothing past its eighth byte. Neither load
// needs alignment, as a vector can point at any pixel.
template <int W>
inline __m128i Load(const uint8_t* p) {
  if constexpr (W == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  }
}

// Writes exactly 16 or 8 bytes, so the pixels to the right of an 8-wide block keep their values.
template <int W>
inline void Store(uint8_t* p, __m128i v) {
  if constexpr (W == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
}

// (a + b + c + d + 2) >> 2 on 16 bytes, through 16-bit lanes.
inline __m128i Average4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  // Four bytes and the rounding term reach at most 1022, which fits a 16-bit lane. Nesting
  // _mm_avg_epu8 would round up twice: 0, 0, 0, 1 would give 1, while (1 + 2) >> 2 is 0.
  __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                             _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
  __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                             _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
  return _mm_packus_epi16(lo, hi);
}

// Bit 0 of Half reads one column more than W and bit 1 one row more than `height`, so the caller
// must give a source with those pixels readable. Inlining lets a constant height reach the loop.
template <int W, int Half, bool Avg>
[[gnu::always_inline]] inline void PredictRows(uint8_t* dst, int dst_stride, const uint8_t* src, int stride,
                                               int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * stride;
    __m128i p;
    if constexpr (Half == 0) {
      p = Load<W>(s);
    } else if constexpr (Half == 1) {
      p = _mm_avg_epu8(Load<W>(s), Load<W>(s + 1));
    } else if constexpr (Half == 2) {
      p = _mm_avg_epu8(Load<W>(s), Load<W>(s + stride));
    } else {
      p = Average4(Load<W>(s), Load<W>(s + 1), Load<W>(s + stride), Load<W>(s + stride + 1));
    }
    uint8_t* d = dst + y * dst_stride;
    // The destination joins only after the half-pel interpolation, so it is rounded a second time:
    // 10 in place and a prediction of 11 give 11.
    if constexpr (Avg) p = _mm_avg_epu8(Load<W>(d), p);
    Store<W>(d, p);
  }
}

// Blocks are always square; their height known, the rows unroll.
template <int W, int Half, bool Avg>
void PredictSse2(uint8_t* dst, int dst_stride, const uint8_t* src, int stride, int height) {
  if (height == W) {
    PredictRows<W, Half, Avg>(dst, dst_stride, src, stride, W);
  } else {
    PredictRows<W, Half, Avg>(dst, dst_stride, src, stride, height);
  }
}

// The height is fixed at 8, and both planes use the same strides and Half.
template <int Half, bool Avg>
void PairSse2(uint8_t* dst_cb, uint8_t* dst_cr, int dst_stride, const uint8_t* src_cb, const uint8_t* src_cr,
              int src_stride) {
  PredictRows<8, Half, Avg>(dst_cb, dst_stride, src_cb, src_stride, 8);
  PredictRows<8, Half, Avg>(dst_cr, dst_stride, src_cr, src_stride, 8);
}

}  // namespace

// Only block[0] is read and cleared, so the other 63 coefficients must already be zero.
void DcPutSse2(int16_t* block, uint8_t* dst, int stride) {
  int v = DcValue(block[0]);
  // The clamp has to come before the cast, which keeps only the low byte: 300 would turn into 44.
  __m128i p = _mm_set1_epi8(static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : v)));
  for (int y = 0; y < 8; ++y) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), p);
  block[0] = 0;
}

void DcAddSse2(int16_t* block, uint8_t* dst, int stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i r = _mm_set1_epi16(static_cast<int16_t>(DcValue(block[0])));
  for (int y = 0; y < 8; ++y) {
    // Pixels are widened so that a negative residual can be added; the unsigned pack then clamps,
    // 250 + 20 to 255 and 5 - 20 to 0.
    __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + y * stride)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), _mm_packus_epi16(_mm_adds_epi16(d, r), zero));
  }
  block[0] = 0;
}

// Fills the prediction entries and leaves the transform and coefficient pointers as they were. The
// template arguments must agree with the indices, since callers pick an entry by width and
// half-pel flags alone.
void InitPredictSse2(VideoDsp* dsp) {
  dsp->put[0][0] = PredictSse2<16, 0, false>;
  dsp->put[0][1] = PredictSse2<16, 1, false>;
  dsp->put[0][2] = PredictSse2<16, 2, false>;
  dsp->put[0][3] = PredictSse2<16, 3, false>;
  dsp->put[1][0] = PredictSse2<8, 0, false>;
  dsp->put[1][1] = PredictSse2<8, 1, false>;
  dsp->put[1][2] = PredictSse2<8, 2, false>;
  dsp->put[1][3] = PredictSse2<8, 3, false>;
  dsp->avg[0][0] = PredictSse2<16, 0, true>;
  dsp->avg[0][1] = PredictSse2<16, 1, true>;
  dsp->avg[0][2] = PredictSse2<16, 2, true>;
  dsp->avg[0][3] = PredictSse2<16, 3, true>;
  dsp->avg[1][0] = PredictSse2<8, 0, true>;
  dsp->avg[1][1] = PredictSse2<8, 1, true>;
  dsp->avg[1][2] = PredictSse2<8, 2, true>;
  dsp->avg[1][3] = PredictSse2<8, 3, true>;
  dsp->chroma_put[0] = PairSse2<0, false>;
  dsp->chroma_put[1] = PairSse2<1, false>;
  dsp->chroma_put[2] = PairSse2<2, false>;
  dsp->chroma_put[3] = PairSse2<3, false>;
  dsp->chroma_avg[0] = PairSse2<0, true>;
  dsp->chroma_avg[1] = PairSse2<1, true>;
  dsp->chroma_avg[2] = PairSse2<2, true>;
  dsp->chroma_avg[3] = PairSse2<3, true>;
}

}  // namespace movara::detail
