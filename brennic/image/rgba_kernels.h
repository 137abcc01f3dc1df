// Row kernels of the RGBA reader's hot put routines: packing 8-bit RGB and
// RGBA samples into pixels, and converting whole rows of YCbCr units. The
// plain kernels are the reference; a faster variant, where the processor
// has one, is chosen once (ActiveRowKernels) and tested against them.
#ifndef BRENNIC_IMAGE_RGBA_KERNELS_H_
#define BRENNIC_IMAGE_RGBA_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "brennic.h"

namespace brennic::detail {

inline uint32_t PackPixel(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// n pixels from n x 3 samples (R, G, B), opaque.
void PackRGB8Scalar(const uint8_t* src, uint32_t* dst, size_t n);
// n pixels from n x 4 samples (R, G, B, A), as stored.
void PackRGBA8Scalar(const uint8_t* src, uint32_t* dst, size_t n);
// n opaque pixels from the first three of every `stride` samples.
void PackRGB8Strided(const uint8_t* src, uint32_t* dst, size_t n, int stride);

struct RowKernels {
  void (*rgb8)(const uint8_t* src, uint32_t* dst, size_t n);
  void (*rgba8)(const uint8_t* src, uint32_t* dst, size_t n);
  const char* name;
};

// The plain kernels.
const RowKernels& ScalarRowKernels();
// The SSSE3 kernels (null where the build has none); only for processors with SSSE3.
const RowKernels* Ssse3RowKernels();
// The kernels this processor runs best, chosen on first use.
const RowKernels& ActiveRowKernels();
// Every variant this build has that the processor can run (the plain ones first).
int AvailableRowKernels(const RowKernels** out, int max);

inline uint32_t ClampByte(int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// `units` whole YCbCr units of kH x kV luma samples followed by Cb and Cr,
// into kV output rows `stride` pixels apart. The same arithmetic as
// TIFFYCbCrtoRGB.
template <int kH, int kV>
void YCbCrUnitRow(const TIFFYCbCrTables* t, const uint8_t* pp, uint32_t* out, int64_t stride, size_t units) {
  constexpr int kUnit = kH * kV + 2;
  for (size_t u = 0; u < units; ++u, pp += kUnit, out += kH) {
    const int cb = pp[kH * kV], cr = pp[kH * kV + 1];
    const int32_t dr = t->crToR[cr];
    const int32_t dg = (t->cbToG[cb] + t->crToG[cr]) >> 16;
    const int32_t db = t->cbToB[cb];
    for (int j = 0; j < kV; ++j) {
      uint32_t* o = out + j * stride;
      for (int i = 0; i < kH; ++i) {
        const int32_t l = t->lumaTable[pp[j * kH + i]];
        o[i] = PackPixel(ClampByte(l + dr), ClampByte(l + dg), ClampByte(l + db), 255);
      }
    }
  }
}

}  // namespace brennic::detail

#endif  // BRENNIC_IMAGE_RGBA_KERNELS_H_
