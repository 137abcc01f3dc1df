// Input pixels to component planes: RGB to YCbCr (or luminance), CMYK to
// YCCK, and plain copies.
#include "core/common.h"
#include "core/cpu.h"
#include "dsp/rgb_ycc.h"
#include "encoder/color_converter.h"

namespace corvel::detail {
namespace {

// Turns rows of interleaved pixels into one plane per component. InitColorConverter checks the
// channel and component counts against the colour spaces and settles on one conversion. Start then
// builds the lookup tables that the three computing conversions need, and Convert applies the
// choice row by row. For those three Start must run before Convert, or the tables would still be
// null.
enum class Conversion { kCopyFirst, kRgbToGray, kRgbToYcc, kCmykToYcck, kCopyAll };

struct ConverterState {
  color_converter pub;
  Conversion conversion;
  int32_t* tables;  // null unless the conversion uses them
  RgbYccDsp dsp;
};

ConverterState* State(compress_object* c) { return reinterpret_cast<ConverterState*>(c->color_converter); }

void Start(compress_object* c) {
  ConverterState* st = State(c);
  if (st->conversion == Conversion::kRgbToGray || st->conversion == Conversion::kRgbToYcc ||
      st->conversion == Conversion::kCmykToYcck) {
    // Allocated once for the image, so a repeated start refills the same memory.
    if (!st->tables) st->tables = AllocSmall<int32_t>(c, LIFETIME_IMAGE, kRgbYccTableCount * 256);
    BuildRgbYccTables(st->tables);
  }
}

void Convert(compress_object* c, uint8_t** input, uint8_t*** output, uint32_t output_row, int row_count) {
  ConverterState* st = State(c);
  const uint32_t width = c->width;
  const int channels = c->input_channels;
  const int32_t* t = st->tables;
  for (int r = 0; r < row_count; ++r) {
    const uint8_t* in = input[r];
    const uint32_t row = output_row + static_cast<uint32_t>(r);
    switch (st->conversion) {
      case Conversion::kCopyFirst: {
        uint8_t* out = output[0][row];
        // The stride is 1 for gray input and 3 for YCC, where byte 0 of each pixel is already the
        // luminance.
        for (uint32_t i = 0; i < width; ++i) out[i] = in[static_cast<size_t>(i) * channels];
        break;
      }
      case Conversion::kRgbToGray: {
        uint8_t* out = output[0][row];
        // Three lookups, one per channel, add up to a value with 16 fraction bits, which the shift
        // drops.
        for (uint32_t i = 0; i < width; ++i, in += 3)
          out[i] = static_cast<uint8_t>((t[in[0]] + t[256 + in[1]] + t[512 + in[2]]) >> 16);
        break;
      }
      case Conversion::kRgbToYcc:
        st->dsp.rgb_to_ycc(t, in, output[0][row], output[1][row], output[2][row], width);
        break;
      case Conversion::kCmykToYcck: {
        uint8_t* y = output[0][row];
        uint8_t* cb = output[1][row];
        uint8_t* cr = output[2][row];
        uint8_t* k = output[3][row];
        for (uint32_t i = 0; i < width; ++i, in += 4) {
          // CMY becomes RGB by complement, so ink 0 gives 255 and ink 255 gives 0; K is copied
          // unchanged.
          const int r0 = 255 - in[0], g0 = 255 - in[1], b0 = 255 - in[2];
          y[i] = static_cast<uint8_t>((t[r0] + t[256 + g0] + t[512 + b0]) >> 16);
          // The tables follow one another in blocks of 256: Y at 0, 256 and 512, Cb at 768, 1024
          // and 1280, Cr at 1280, 1536 and 1792. The one at 1280 serves both blue in Cb and red in
          // Cr, whose weights are both one half.
          cb[i] = static_cast<uint8_t>((t[768 + r0] + t[1024 + g0] + t[1280 + b0]) >> 16);
          cr[i] = static_cast<uint8_t>((t[1280 + r0] + t[1536 + g0] + t[1792 + b0]) >> 16);
          k[i] = in[3];
        }
        break;
      }
      case Conversion::kCopyAll: {
        const int n = c->component_count;
        if (n == 1) {
          std::memcpy(output[0][row], in, width);
          break;
        }
        for (int ci = 0; ci < n; ++ci) {
          uint8_t* out = output[ci][row];
          // Component ci starts at byte ci and steps a whole pixel: with n 3, component 1 reads
          // bytes 1, 4, 7. Stepping by n works because every path in InitColorConverter to this
          // conversion requires as many components as input channels.
          const uint8_t* p = in + ci;
          for (uint32_t i = 0; i < width; ++i, p += n) out[i] = *p;
        }
        break;
      }
    }
  }
}

}  // namespace

void InitColorConverter(compress_object* c) {
  auto* st = AllocSmall<ConverterState>(c, LIFETIME_IMAGE);
  c->color_converter = &st->pub;
  st->pub.start = Start;
  st->pub.convert = Convert;
  st->tables = nullptr;
  InitRgbYccDsp(&st->dsp, CpuFlags());

  const int in = c->input_space;
  const int channels = c->input_channels;
  switch (in) {
    case COLOR_GRAY:
      if (channels != 1) Error(c, kMsgBadInputColorspace);
      break;
    case COLOR_RGB:
    case COLOR_YCC:
      if (channels != 3) Error(c, kMsgBadInputColorspace);
      break;
    case COLOR_CMYK:
    case COLOR_YCCK:
      if (channels != 4) Error(c, kMsgBadInputColorspace);
      break;
    default:
      if (channels < 1) Error(c, kMsgBadInputColorspace);
      break;
  }

  // The coded space fixes the component count, and with it how many planes Convert writes.
  auto need = [c](int count) {
    if (c->component_count != count) Error(c, kMsgBadJpegColorspace);
  };
  switch (c->coded_space) {
    case COLOR_GRAY:
      need(1);
      if (in == COLOR_GRAY || in == COLOR_YCC) {
        st->conversion = Conversion::kCopyFirst;
      } else if (in == COLOR_RGB) {
        st->conversion = Conversion::kRgbToGray;
      } else {
        Error(c, kMsgUnsupportedConversion);
      }
      break;
    case COLOR_RGB:
      need(3);
      if (in != COLOR_RGB) Error(c, kMsgUnsupportedConversion);
      st->conversion = Conversion::kCopyAll;
      break;
    case COLOR_YCC:
      need(3);
      if (in == COLOR_RGB) {
        st->conversion = Conversion::kRgbToYcc;
      } else if (in == COLOR_YCC) {
        st->conversion = Conversion::kCopyAll;
      } else {
        Error(c, kMsgUnsupportedConversion);
      }
      break;
    case COLOR_CMYK:
      need(4);
      if (in != COLOR_CMYK) Error(c, kMsgUnsupportedConversion);
      st->conversion = Conversion::kCopyAll;
      break;
    case COLOR_YCCK:
      need(4);
      if (in == COLOR_CMYK) {
        st->conversion = Conversion::kCmykToYcck;
      } else if (in == COLOR_YCCK) {
        st->conversion = Conversion::kCopyAll;
      } else {
        Error(c, kMsgUnsupportedConversion);
      }
      break;
    default:
      // Spaces not named above can only be copied, so both the space and the number of channels
      // must match.
      if (c->component_count != channels) Error(c, kMsgBadJpegColorspace);
      if (in != c->coded_space) Error(c, kMsgUnsupportedConversion);
      st->conversion = Conversion::kCopyAll;
      break;
  }
}

}  // namespace corvel::detail
