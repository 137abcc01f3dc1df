// Showing a YV12 picture on a software surface without the overlay's own
// conversion: the same arithmetic as SDL's software YUV overlay (its tables,
// its clamping, its packing of the channels), so the same pixels, but many
// pixels at a time. Used only where SDL itself would convert in software.
#ifndef MOVARA_VIDEO_YUV_DISPLAY_H
#define MOVARA_VIDEO_YUV_DISPLAY_H

#include <cstdint>

#include "SDL.h"

namespace movara::detail {

// How a channel value 0..255 becomes part of a pixel: (v >> loss) << shift.
struct DisplayFormat {
  int bytes = 0;  // 2 or 4 per pixel
  int r_loss = 0, g_loss = 0, b_loss = 0;
  int r_shift = 0, g_shift = 0, b_shift = 0;
};

// The overlay's chroma tables, indexed by the chroma byte.
struct YuvTables {
  int16_t cr_r[256], cr_g[256], cb_g[256], cb_b[256];
};
const YuvTables& OverlayTables();

// Converts a w x h picture (w and h even) into `dst`, one row pair at a
// time, each 2 x 2 block of luminance with one Cr and one Cb sample.
using ConvertFn = void (*)(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch,
                           uint8_t* dst, int dst_pitch, int w, int h, const DisplayFormat& format);

void ConvertYv12Scalar(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch,
                       uint8_t* dst, int dst_pitch, int w, int h, const DisplayFormat& format);
void ConvertYv12Avx2(const uint8_t* y, int y_pitch, const uint8_t* cr, const uint8_t* cb, int c_pitch,
                     uint8_t* dst, int dst_pitch, int w, int h, const DisplayFormat& format);
ConvertFn ChooseConverter(unsigned cpu_flags);

// Whether the software overlay's conversion for `format` is one we can do:
// 16 or 32 bits per pixel with at most 8 bits per channel.
bool DescribeDisplay(const SDL_PixelFormat* format, DisplayFormat* out);

// The constants the vector kernel uses for the tables: |table(c)| =
// (|c - 128| * multiplier) >> 16, with the sign of c - 128 (cr_r, cb_b) or
// the opposite one (cr_g, cb_g). Checked against the tables once; false if
// they do not give the same values, and then no vector kernel is used.
struct YuvMultipliers {
  int cr_r, cr_g, cb_g, cb_b;
};
bool OverlayMultipliers(YuvMultipliers* out);
// The same in 16 bits: |table(c)| = whole * |c - 128| + ((|c - 128| *
// fraction) >> 16), whole 0 or 1 and fraction below 65536.
struct YuvMultipliers16 {
  int whole[4], fraction[4];  // cr_r, cr_g, cb_g, cb_b
};
bool OverlayMultipliers16(YuvMultipliers16* out);

}  // namespace movara::detail

#endif  // MOVARA_VIDEO_YUV_DISPLAY_H
