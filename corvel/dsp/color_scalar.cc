/*
 * Turns rows of separate component samples into interleaved pixels and builds the lookup tables
 * for that. BuildYccTables and BuildRgbToYTable must have filled the tables a kernel reads before
 * it runs; it receives them through ColorTables. The YCbCr kernels add table offsets to luma and
 * clamp by indexing the range-limit table, which the gray, copy and interleave kernels do without.
 * InitColorDsp chooses between plain and AVX2 forms for two of the kernels.
 */
#include "color.h"

#include <cstring>

#include "core/cpu.h"

namespace corvel::detail {
namespace {

constexpr int kScaleBits = 16;
constexpr int32_t kHalf = 1 << (kScaleBits - 1);
constexpr int32_t kFixCrToR = 91881;   // 1.40200
constexpr int32_t kFixCbToB = 116130;  // 1.77200
constexpr int32_t kFixCrToG = 46802;   // 0.71414
constexpr int32_t kFixCbToG = 22554;   // 0.34414
constexpr int32_t kFixRToY = 19595;    // 0.29900
constexpr int32_t kFixGToY = 38470;    // 0.58700
constexpr int32_t kFixBToY = 7471;     // 0.11400

}  // namespace

void BuildYccTables(int32_t* cr_to_r, int32_t* cb_to_b, int32_t* cr_to_g, int32_t* cb_to_g) {
  for (int i = 0; i < 256; ++i) {
    int32_t x = i - 128;
    // Red and blue each depend on one chroma sample, so their entries are rounded to whole sample
    // units here: Cr 255 gives (91881 * 127 + 32768) >> 16 = 178.
    cr_to_r[i] = (kFixCrToR * x + kHalf) >> kScaleBits;
    cb_to_b[i] = (kFixCbToB * x + kHalf) >> kScaleBits;
    // Green adds two entries, so both keep their 16 fraction bits and the sum is shifted once. The
    // rounding half sits in the Cb part alone so that it counts once.
    cr_to_g[i] = -kFixCrToG * x;
    cb_to_g[i] = -kFixCbToG * x + kHalf;
  }
}

// The three weights add up to exactly 65536, so white gives (255 * 65536 + 32768) >> 16 = 255. No
// sum can pass 255, which is why RgbToGrayRowScalar needs no clamping.
void BuildRgbToYTable(int32_t* t) {
  for (int i = 0; i < 256; ++i) {
    t[i] = kFixRToY * i;
    t[256 + i] = kFixGToY * i;
    t[512 + i] = kFixBToY * i + kHalf;
  }
}

void YccToRgbRowScalar(const uint8_t* const* in, int, uint8_t* out, unsigned width,
                       const ColorTables& t, const uint8_t* rl) {
  const uint8_t *y = in[0], *cb = in[1], *cr = in[2];
  for (unsigned i = 0; i < width; ++i) {
    int yy = y[i];
    // Over the three channels the index runs from -227 (blue, Y and Cb 0) to 480 (blue, Y and Cb
    // 255), so rl must be readable on both sides of the pointer.
    out[0] = rl[yy + t.cr_to_r[cr[i]]];
    out[1] = rl[yy + ((t.cb_to_g[cb[i]] + t.cr_to_g[cr[i]]) >> kScaleBits)];
    out[2] = rl[yy + t.cb_to_b[cb[i]]];
    out += 3;
  }
}

void YcckToCmykRowScalar(const uint8_t* const* in, int, uint8_t* out, unsigned width,
                         const ColorTables& t, const uint8_t* rl) {
  const uint8_t *y = in[0], *cb = in[1], *cr = in[2], *k = in[3];
  for (unsigned i = 0; i < width; ++i) {
    int yy = y[i];
    // The complement is taken before the lookup, so one table access inverts and clamps; K is
    // copied unchanged.
    out[0] = rl[255 - (yy + t.cr_to_r[cr[i]])];
    out[1] = rl[255 - (yy + ((t.cb_to_g[cb[i]] + t.cr_to_g[cr[i]]) >> kScaleBits))];
    out[2] = rl[255 - (yy + t.cb_to_b[cb[i]])];
    out[3] = k[i];
    out += 4;
  }
}

void RgbToGrayRowScalar(const uint8_t* const* in, int, uint8_t* out, unsigned width,
                        const ColorTables& t, const uint8_t*) {
  const uint8_t *r = in[0], *g = in[1], *b = in[2];
  for (unsigned i = 0; i < width; ++i)
    out[i] = static_cast<uint8_t>((t.rgb_to_y[r[i]] + t.rgb_to_y[256 + g[i]] + t.rgb_to_y[512 + b[i]]) >>
                                  kScaleBits);
}

void GrayToRgbRowScalar(const uint8_t* const* in, int, uint8_t* out, unsigned width,
                        const ColorTables&, const uint8_t*) {
  const uint8_t* g = in[0];
  for (unsigned i = 0; i < width; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = g[i];
}

void CopyRowScalar(const uint8_t* const* in, int, uint8_t* out, unsigned width, const ColorTables&,
                   const uint8_t*) {
  std::memcpy(out, in[0], width);
}

void InterleaveRowScalar(const uint8_t* const* in, int components, uint8_t* out, unsigned width,
                         const ColorTables&, const uint8_t*) {
  if (components == 3) {
    const uint8_t *a = in[0], *b = in[1], *c = in[2];
    for (unsigned i = 0; i < width; ++i) {
      out[3 * i] = a[i];
      out[3 * i + 1] = b[i];
      out[3 * i + 2] = c[i];
    }
    return;
  }
  for (int c = 0; c < components; ++c) {
    const uint8_t* src = in[c];
    // With four components, component 1 writes bytes 1, 5, 9 and so on.
    uint8_t* dst = out + c;
    for (unsigned i = 0; i < width; ++i) dst[i * components] = src[i];
  }
}

void MergedRowsScalar(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr,
                      uint8_t* out0, uint8_t* out1, unsigned width, const ColorTables& t,
                      const uint8_t* rl) {
  for (unsigned i = 0; i < width / 2; ++i) {
    int red = t.cr_to_r[cr[i]];
    int green = (t.cb_to_g[cb[i]] + t.cr_to_g[cr[i]]) >> kScaleBits;
    int blue = t.cb_to_b[cb[i]];
    for (int k = 0; k < 2; ++k) {
      int y = y0[2 * i + k];
      out0[6 * i + 3 * k] = rl[y + red];
      out0[6 * i + 3 * k + 1] = rl[y + green];
      out0[6 * i + 3 * k + 2] = rl[y + blue];
      if (out1) {
        y = y1[2 * i + k];
        out1[6 * i + 3 * k] = rl[y + red];
        out1[6 * i + 3 * k + 1] = rl[y + green];
        out1[6 * i + 3 * k + 2] = rl[y + blue];
      }
    }
  }
  // With width 5 the loop above covers pixels 0 to 3, and chroma sample 2 serves pixel 4 alone
  // here.
  if (width & 1) {
    unsigned i = width / 2, x = width - 1;
    int red = t.cr_to_r[cr[i]];
    int green = (t.cb_to_g[cb[i]] + t.cr_to_g[cr[i]]) >> kScaleBits;
    int blue = t.cb_to_b[cb[i]];
    out0[3 * x] = rl[y0[x] + red];
    out0[3 * x + 1] = rl[y0[x] + green];
    out0[3 * x + 2] = rl[y0[x] + blue];
    if (out1) {
      out1[3 * x] = rl[y1[x] + red];
      out1[3 * x + 1] = rl[y1[x] + green];
      out1[3 * x + 2] = rl[y1[x] + blue];
    }
  }
}

void InitColorDsp(ColorDsp* dsp, unsigned cpu_flags) {
  dsp->ycc_to_rgb = YccToRgbRowScalar;
  dsp->merged_rows = MergedRowsScalar;
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_flags & kCpuAvx2) {
    dsp->ycc_to_rgb = YccToRgbRowAvx2;
    dsp->merged_rows = MergedRowsAvx2;
  }
#else
  (void)cpu_flags;
#endif
}

}  // namespace corvel::detail
