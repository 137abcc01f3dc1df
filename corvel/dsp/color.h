// Colour conversion kernels, one output row at a time: component rows in,
// interleaved pixels out. The YCbCr tables are 16.16 fixed point; clamping
// goes through the sample range-limit table (see idct.h).
#ifndef CORVEL_DSP_COLOR_H
#define CORVEL_DSP_COLOR_H

#include <cstdint>

namespace corvel::detail {

// 256 entries each (index = sample value); rgb_to_y holds 3 x 256 (the R, G
// and B parts, the rounding in the B part). Any pointer may be null when the
// conversion does not need that table.
struct ColorTables {
  const int32_t* cr_to_r;
  const int32_t* cb_to_b;
  const int32_t* cr_to_g;
  const int32_t* cb_to_g;
  const int32_t* rgb_to_y;
};

void BuildYccTables(int32_t* cr_to_r, int32_t* cb_to_b, int32_t* cr_to_g, int32_t* cb_to_g);
void BuildRgbToYTable(int32_t* rgb_to_y);

// in[c]: row of component c (components components); out: width pixels of
// the kernel's output colour count. range_limit points at byte 256 of the
// range-limit table.
using ColorRowKernel = void (*)(const uint8_t* const* in, int components, uint8_t* out,
                                unsigned width, const ColorTables& tables,
                                const uint8_t* range_limit);

void YccToRgbRowScalar(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);
void YcckToCmykRowScalar(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);
void RgbToGrayRowScalar(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);
void GrayToRgbRowScalar(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);
void CopyRowScalar(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);
void InterleaveRowScalar(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);

// Merged upsampling and conversion: one chroma sample serves two luma
// samples across (and, for the two-row form, two luma rows). width is the
// output width in pixels; an odd width converts the last luma sample alone.
using MergedRowKernel = void (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                                 const uint8_t* cr, uint8_t* out0, uint8_t* out1,
                                 unsigned width, const ColorTables& tables,
                                 const uint8_t* range_limit);
// y1 and out1 may be null: then only one row is converted.
void MergedRowsScalar(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*,
                      uint8_t*, unsigned, const ColorTables&, const uint8_t*);

#if defined(__x86_64__) || defined(__i386__)
void YccToRgbRowAvx2(const uint8_t* const*, int, uint8_t*, unsigned, const ColorTables&, const uint8_t*);
void MergedRowsAvx2(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*,
                    uint8_t*, unsigned, const ColorTables&, const uint8_t*);
#endif

// The kernels with faster forms; the other conversions have only their
// plain kernels above.
struct ColorDsp {
  ColorRowKernel ycc_to_rgb;
  MergedRowKernel merged_rows;
};

// Picks the kernels for the given CPU flags, the reference ones first.
void InitColorDsp(ColorDsp* dsp, unsigned cpu_flags);

}  // namespace corvel::detail

#endif  // CORVEL_DSP_COLOR_H
