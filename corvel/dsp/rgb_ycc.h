// Encoder colour conversion and downsampling kernels. The reference RGB to
// YCbCr kernel reads the eight lookup tables the colour converter builds;
// faster variants compute the same fixed-point sums directly.
#ifndef CORVEL_DSP_RGB_YCC_H
#define CORVEL_DSP_RGB_YCC_H

#include <cstdint>

namespace corvel::detail {

// Tables, 256 entries each, in this order: R to Y, G to Y, B to Y (with the
// rounding), R to Cb, G to Cb, B to Cb (also R to Cr, with the offset), G to
// Cr, B to Cr. 16 fraction bits.
constexpr int kRgbYccTableCount = 8;
void BuildRgbYccTables(int32_t* tables);

// Packed RGB (3 bytes a pixel) to three planes; `width` pixels.
using RgbToYccRow = void (*)(const int32_t* tables, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                             uint32_t width);
void RgbToYccRowScalar(const int32_t* tables, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                       uint32_t width);

// 2:1 across: out[i] = (in[2i] + in[2i+1] + bias) >> 1, bias 0, 1, 0, 1 ...
using DownsampleH2V1Row = void (*)(const uint8_t* in, uint8_t* out, uint32_t out_width);
// 2:1 both ways: (four samples + bias) >> 2, bias 1, 2, 1, 2 ...
using DownsampleH2V2Row = void (*)(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width);
void DownsampleH2V1Scalar(const uint8_t* in, uint8_t* out, uint32_t out_width);
void DownsampleH2V2Scalar(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width);

#if defined(__x86_64__) || defined(__i386__)
void RgbToYccRowSsse3(const int32_t* tables, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                      uint32_t width);
void RgbToYccRowAvx2(const int32_t* tables, const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr,
                     uint32_t width);
void DownsampleH2V1Avx2(const uint8_t* in, uint8_t* out, uint32_t out_width);
void DownsampleH2V2Avx2(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width);
void DownsampleH2V1Sse2(const uint8_t* in, uint8_t* out, uint32_t out_width);
void DownsampleH2V2Sse2(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t out_width);
#endif

struct RgbYccDsp {
  RgbToYccRow rgb_to_ycc;
  DownsampleH2V1Row h2v1;
  DownsampleH2V2Row h2v2;
};

void InitRgbYccDsp(RgbYccDsp* dsp, unsigned cpu_flags);

}  // namespace corvel::detail

#endif  // CORVEL_DSP_RGB_YCC_H
