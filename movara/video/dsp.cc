/*
 * Turns dequantised 8x8 coefficient blocks into pixels and builds motion-compensated predictions,
 * in portable integer code. The inverse transform runs Idct8 over the rows and then the columns;
 * the put and add kernels then clamp the result to bytes and zero the coefficients they used,
 * because the block decoder expects an all-zero block. InitVideoDsp fills the table of function
 * pointers through which DecodeBlocksOf reaches these kernels, scalar versions first and
 * processor-specific ones over them.
 */
#include "video/dsp.h"

#include <cstring>

#include "base/cpu.h"

namespace movara::detail {

namespace {

// 13-bit fixed-point cosine products of the Loeffler-Ligtenberg-Moschytz
// factorisation.
constexpr int kConstBits = 13;
// Each factor is scaled by 2^13, for example 4433 / 8192 is about 0.5412, so a change of
// kConstBits means recomputing them all.
constexpr int kFix0298 = 2446;
constexpr int kFix0390 = 3196;
constexpr int kFix0541 = 4433;
constexpr int kFix0765 = 6270;
constexpr int kFix0899 = 7373;
constexpr int kFix1175 = 9633;
constexpr int kFix1501 = 12299;
constexpr int kFix1847 = 15137;
constexpr int kFix1961 = 16069;
constexpr int kFix2053 = 16819;
constexpr int kFix2562 = 20995;
constexpr int kFix3072 = 25172;
// One fractional bit survives between the passes.
constexpr int kRowShift = kConstBits - 1;
// Drops the 13 constant bits, the one bit kept by the row pass, and 3 more for the division by 8
// that the two unnormalised passes leave over.
constexpr int kColumnShift = kConstBits + 1 + 3;

// One 8-point pass over in[0], in[step], ...; results before descaling.
inline void Idct8(const int* in, int* out) {
  int z2 = in[2], z3 = in[6];
  // The even rotation shares one product, so it takes three multiplications instead of four.
  int z1 = (z2 + z3) * kFix0541;
  int tmp2 = z1 - z3 * kFix1847;
  int tmp3 = z1 + z2 * kFix0765;
  int tmp0 = (in[0] + in[4]) * (1 << kConstBits);
  int tmp1 = (in[0] - in[4]) * (1 << kConstBits);
  int tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  int tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

  int o0 = in[7], o1 = in[5], o2 = in[3], o3 = in[1];
  // These sums need the raw inputs, so they must come before o0 to o3 are scaled in place.
  int w1 = o0 + o3, w2 = o1 + o2, w3 = o0 + o2, w4 = o1 + o3;
  int z5 = (w3 + w4) * kFix1175;
  o0 *= kFix0298;
  o1 *= kFix2053;
  o2 *= kFix3072;
  o3 *= kFix1501;
  w1 *= -kFix0899;
  w2 *= -kFix2562;
  w3 = w3 * -kFix1961 + z5;
  w4 = w4 * -kFix0390 + z5;
  o0 += w1 + w3;
  o1 += w2 + w4;
  o2 += w2 + w3;
  o3 += w1 + w4;

  // Even and odd halves combine as mirrored pairs: outputs k and 7 - k differ only in the sign of
  // the odd part.
  out[0] = tmp10 + o3;
  out[7] = tmp10 - o3;
  out[1] = tmp11 + o2;
  out[6] = tmp11 - o2;
  out[2] = tmp12 + o1;
  out[5] = tmp12 - o1;
  out[3] = tmp13 + o0;
  out[4] = tmp13 - o0;
}

// A bare cast would wrap, turning 256 into 0.
inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Bit 0 of Half interpolates horizontally and bit 1 vertically. A horizontal half reads one column
// beyond W and a vertical half one row beyond height, so the source must extend that far.
template <int W, int Half>
void PredictScalar(uint8_t* dst, int dst_stride, const uint8_t* src, int stride, int height, bool average) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < W; ++x) {
      const uint8_t* s = src + y * stride + x;
      int p;
      if (Half == 0) {
        p = s[0];
      } else if (Half == 1) {
        p = (s[0] + s[1] + 1) >> 1;
      } else if (Half == 2) {
        p = (s[0] + s[stride] + 1) >> 1;
      } else {
        p = (s[0] + s[1] + s[stride] + s[stride + 1] + 2) >> 2;
      }
      // Averaging rounds a second time, after the interpolation: source pixels 10 and 11 give 11,
      // and with 10 already in dst the result is (10 + 11 + 1) >> 1 = 11.
      uint8_t* d = dst + y * dst_stride + x;
      *d = static_cast<uint8_t>(average ? (*d + p + 1) >> 1 : p);
    }
  }
}

template <int W, int Half>
void PutScalar(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int height) {
  PredictScalar<W, Half>(dst, dst_stride, src, src_stride, height, false);
}

template <int W, int Half>
void AvgScalar(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int height) {
  PredictScalar<W, Half>(dst, dst_stride, src, src_stride, height, true);
}

template <int Half, bool Avg>
void PairScalar(uint8_t* dst_cb, uint8_t* dst_cr, int dst_stride, const uint8_t* src_cb, const uint8_t* src_cr,
                int src_stride) {
  PredictScalar<8, Half>(dst_cb, dst_stride, src_cb, src_stride, 8, Avg);
  PredictScalar<8, Half>(dst_cr, dst_stride, src_cr, src_stride, 8, Avg);
}

}  // namespace

void IdctScalar(int16_t* block) {
  int rows[64];
  int in[8], out[8];
  for (int r = 0; r < 8; ++r) {
    const int16_t* b = block + r * 8;
    int* w = rows + r * 8;
    // With only b[0] set, Idct8 would give b[0] * 8192 everywhere, and the rounded shift by 12
    // makes that exactly b[0] * 2, so the shortcut changes no result.
    if ((b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7]) == 0) {
      for (int c = 0; c < 8; ++c) w[c] = b[0] * 2;
      continue;
    }
    for (int c = 0; c < 8; ++c) in[c] = b[c];
    Idct8(in, out);
    for (int c = 0; c < 8; ++c) w[c] = (out[c] + (1 << (kRowShift - 1))) >> kRowShift;
  }
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) in[r] = rows[r * 8 + c];
    Idct8(in, out);
    for (int r = 0; r < 8; ++r) {
      block[r * 8 + c] = static_cast<int16_t>((out[r] + (1 << (kColumnShift - 1))) >> kColumnShift);
    }
  }
}

// Gives one output row, which stands for all eight, when coefficients outside row 0 are zero.
void IdctFirstRow(const int16_t* block, int16_t* values) {
  // Only row 0 transforms to anything in the first pass; every column then
  // has one input, which the second pass spreads over the column unchanged.
  int in[8], out[8];
  for (int c = 0; c < 8; ++c) in[c] = block[c];
  Idct8(in, out);
  for (int c = 0; c < 8; ++c) {
    int w = (out[c] + (1 << (kRowShift - 1))) >> kRowShift;
    // With a single input, Idct8 yields w * 8192 at every output, so the column pass reduces to
    // this one rounding.
    values[c] = static_cast<int16_t>((w * (1 << kConstBits) + (1 << (kColumnShift - 1))) >> kColumnShift);
  }
}

// Here values[r] fills the whole of output row r; the result equals IdctScalar's when all other
// columns are zero.
void IdctFirstColumn(const int16_t* block, int16_t* values) {
  // Each row has only its first coefficient, doubled by the first pass into
  // all eight columns: the columns are alike and one transform gives them.
  int in[8], out[8];
  for (int r = 0; r < 8; ++r) in[r] = block[r * 8] * 2;
  Idct8(in, out);
  for (int r = 0; r < 8; ++r) values[r] = static_cast<int16_t>((out[r] + (1 << (kColumnShift - 1))) >> kColumnShift);
}

// Ties differ for negative input: -4 gives -1 here, while IdctScalar rounds it up to 0. Exchanging
// the DC kernels for the full transform can therefore change pixels.
int DcValue(int dc) {
  // Rounded half away from zero, as the full transform nearly does.
  return dc >= 0 ? (dc + 4) / 8 : -((4 - dc) / 8);
}

void IdctDcOnly(int16_t* block) {
  int16_t v = static_cast<int16_t>(DcValue(block[0]));
  for (int i = 0; i < 64; ++i) block[i] = v;
}

void IdctPutScalar(int16_t* block, uint8_t* dst, int stride) {
  IdctScalar(block);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clamp(block[y * 8 + x]);
  }
  // The decoder writes only the positions it has codes for, so leftovers would leak into the next
  // block.
  std::memset(block, 0, 64 * sizeof *block);
}

void IdctAddScalar(int16_t* block, uint8_t* dst, int stride) {
  IdctScalar(block);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clamp(dst[y * stride + x] + block[y * 8 + x]);
  }
  std::memset(block, 0, 64 * sizeof *block);
}

void DcPutScalar(int16_t* block, uint8_t* dst, int stride) {
  uint8_t v = Clamp(DcValue(block[0]));
  for (int y = 0; y < 8; ++y) std::memset(dst + y * stride, v, 8);
  // Clearing one entry is enough because DecodeBlocksOf comes here only when no other position
  // holds a coefficient.
  block[0] = 0;
}

void DcAddScalar(int16_t* block, uint8_t* dst, int stride) {
  int v = DcValue(block[0]);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clamp(dst[y * stride + x] + v);
  }
  block[0] = 0;
}

void InitVideoDsp(VideoDsp* dsp, unsigned cpu_flags) {
  dsp->idct = IdctScalar;
  dsp->idct_put = IdctPutScalar;
  dsp->idct_add = IdctAddScalar;
  dsp->dc_put = DcPutScalar;
  dsp->dc_add = DcAddScalar;
  dsp->coefficients = DecodeCoefficientsScalar;
  dsp->blocks = DecodeBlocksScalar;
  // The first index picks the width, 16 or 8, and the second is the Half value of PredictScalar.
  dsp->put[0][0] = PutScalar<16, 0>;
  dsp->put[0][1] = PutScalar<16, 1>;
  dsp->put[0][2] = PutScalar<16, 2>;
  dsp->put[0][3] = PutScalar<16, 3>;
  dsp->put[1][0] = PutScalar<8, 0>;
  dsp->put[1][1] = PutScalar<8, 1>;
  dsp->put[1][2] = PutScalar<8, 2>;
  dsp->put[1][3] = PutScalar<8, 3>;
  dsp->avg[0][0] = AvgScalar<16, 0>;
  dsp->avg[0][1] = AvgScalar<16, 1>;
  dsp->avg[0][2] = AvgScalar<16, 2>;
  dsp->avg[0][3] = AvgScalar<16, 3>;
  dsp->avg[1][0] = AvgScalar<8, 0>;
  dsp->avg[1][1] = AvgScalar<8, 1>;
  dsp->avg[1][2] = AvgScalar<8, 2>;
  dsp->avg[1][3] = AvgScalar<8, 3>;
  dsp->chroma_put[0] = PairScalar<0, false>;
  dsp->chroma_put[1] = PairScalar<1, false>;
  dsp->chroma_put[2] = PairScalar<2, false>;
  dsp->chroma_put[3] = PairScalar<3, false>;
  dsp->chroma_avg[0] = PairScalar<0, true>;
  dsp->chroma_avg[1] = PairScalar<1, true>;
  dsp->chroma_avg[2] = PairScalar<2, true>;
  dsp->chroma_avg[3] = PairScalar<3, true>;
  if (cpu_flags & kCpuSse2) {
    dsp->dc_put = DcPutSse2;
    dsp->dc_add = DcAddSse2;
    InitPredictSse2(dsp);
    dsp->coefficients = DecodeCoefficientsFast;
    dsp->blocks = DecodeBlocksFast;
  }
  // Must follow the SSE2 block, so that these decoders win when both flags are set; the DC entries
  // chosen earlier stay in place.
  if (cpu_flags & kCpuAvx2) {
    dsp->idct = IdctAvx2;
    dsp->idct_put = IdctPutAvx2;
    dsp->idct_add = IdctAddAvx2;
    dsp->coefficients = DecodeCoefficientsAvx2;
    dsp->blocks = DecodeBlocksAvx2;
  }
}

}  // namespace movara::detail
