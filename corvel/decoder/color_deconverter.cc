// Colour converter: component rows at output resolution in, interleaved
// pixels of the output colour space out.
#include "core/common.h"
#include "core/cpu.h"
#include "decoder/color_deconverter.h"
#include "dsp/color.h"

namespace corvel::detail {
namespace {

// Chooses one row kernel for the pair of coded and output colour spaces when the image is set up,
// then runs it on every row asked for. InitColorDeconverter checks the component count, marks the
// components whose samples are needed and builds the tables for the chosen kernel. Convert then
// only gathers row pointers and calls that kernel, reaching the shared state through
// o->color_convert.
struct ColorState {
  // Must stay the first member: State casts a pointer to it back to the whole ColorState.
  color_deconverter pub;
  int32_t* cr_to_r;
  int32_t* cb_to_b;
  int32_t* cr_to_g;
  int32_t* cb_to_g;
  int32_t* rgb_to_y;
  ColorTables tables;
  ColorRowKernel kernel;
};

ColorState* State(decompress_object* o) { return reinterpret_cast<ColorState*>(o->color_convert); }

void BeginPass(decompress_object*) {}

// first_row offsets the planes only; output_rows counts from 0. With first_row 4 and row_count 2,
// plane rows 4 and 5 go to output_rows[0] and [1].
void Convert(decompress_object* o, uint8_t*** planes, uint32_t first_row, uint8_t** output_rows,
             int row_count) {
  ColorState* s = State(o);
  const int n = o->component_count;
  const uint8_t* in[kMaxComponents];
  for (int r = 0; r < row_count; ++r) {
    // A null plane is passed on as a null row, so the other components keep their index in the
    // array.
    for (int c = 0; c < n; ++c) in[c] = planes[c] ? planes[c][first_row + r] : nullptr;
    s->kernel(in, n, output_rows[r], o->out_width, s->tables, o->range_limit);
  }
}

void BuildYcc(decompress_object* o, ColorState* s) {
  s->cr_to_r = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  s->cb_to_b = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  s->cr_to_g = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  s->cb_to_g = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 256);
  BuildYccTables(s->cr_to_r, s->cb_to_b, s->cr_to_g, s->cb_to_g);
}

}  // namespace

void InitColorDeconverter(decompress_object* o) {
  ColorState* s = AllocSmall<ColorState>(o, LIFETIME_IMAGE);
  *s = ColorState{};
  o->color_convert = &s->pub;
  s->pub.begin_pass = BeginPass;
  s->pub.convert = Convert;

  const int n = o->component_count;
  switch (o->coded_space) {
    case COLOR_GRAY:
      if (n != 1) Error(o, kMsgBadJpegColorspace);
      break;
    case COLOR_RGB:
    case COLOR_YCC:
      if (n != 3) Error(o, kMsgBadJpegColorspace);
      break;
    case COLOR_CMYK:
    case COLOR_YCCK:
      if (n != 4) Error(o, kMsgBadJpegColorspace);
      break;
    default:
      if (n < 1) Error(o, kMsgBadJpegColorspace);
      break;
  }

  // Set before the switch, because the grey case clears it again for chroma; the coefficient
  // controller skips the inverse DCT where it is 0.
  for (int c = 0; c < n; ++c) o->components[c].needed = 1;
  const int in = o->coded_space;
  switch (o->output_space) {
    case COLOR_GRAY:
      o->out_color_count = 1;
      if (in == COLOR_GRAY || in == COLOR_YCC) {
        s->kernel = CopyRowScalar;
        // The chroma is still decoded (the entropy decoder must walk it) but
        // never transformed.
        for (int c = 1; c < n; ++c) o->components[c].needed = 0;
      } else if (in == COLOR_RGB) {
        s->rgb_to_y = AllocSmall<int32_t>(o, LIFETIME_IMAGE, 3 * 256);
        BuildRgbToYTable(s->rgb_to_y);
        s->kernel = RgbToGrayRowScalar;
      } else {
        Error(o, kMsgUnsupportedConversion);
      }
      break;
    case COLOR_RGB:
      o->out_color_count = 3;
      if (in == COLOR_YCC) {
        BuildYcc(o, s);
        ColorDsp dsp;
        InitColorDsp(&dsp, CpuFlags());
        // Only the function pointer is kept, so dsp can be a local.
        s->kernel = dsp.ycc_to_rgb;
      } else if (in == COLOR_GRAY) {
        s->kernel = GrayToRgbRowScalar;
      } else if (in == COLOR_RGB) {
        s->kernel = InterleaveRowScalar;
      } else {
        Error(o, kMsgUnsupportedConversion);
      }
      break;
    case COLOR_CMYK:
      o->out_color_count = 4;
      if (in == COLOR_YCCK) {
        BuildYcc(o, s);
        s->kernel = YcckToCmykRowScalar;
      } else if (in == COLOR_CMYK) {
        s->kernel = InterleaveRowScalar;
      } else {
        Error(o, kMsgUnsupportedConversion);
      }
      break;
    default:
      // Other output spaces are passed through unconverted, so they must equal the coded one.
      if (o->output_space != in) Error(o, kMsgUnsupportedConversion);
      o->out_color_count = n;
      s->kernel = n == 1 ? CopyRowScalar : InterleaveRowScalar;
      break;
  }
  // Has to follow the switch, which allocates the tables; those the conversion does not use stay
  // null.
  s->tables = ColorTables{s->cr_to_r, s->cb_to_b, s->cr_to_g, s->cb_to_g, s->rgb_to_y};
  // Quantized output has one sample per pixel: RGB gives 1 here instead of 3.
  o->out_samples = o->quantize ? 1 : o->out_color_count;
}

}  // namespace corvel::detail
