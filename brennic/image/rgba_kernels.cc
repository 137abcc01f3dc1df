// Plain row kernels of the RGBA reader and the choice among the variants.
#include "image/rgba_kernels.h"

#include <cstring>

namespace brennic::detail {

// Packs rows of 8-bit samples into 32-bit pixels one at a time and picks the kernel set to use.
// ActiveRowKernels asks AvailableRowKernels for the sets this processor can run and keeps its
// choice in a static for later calls.
void PackRGB8Scalar(const uint8_t* src, uint32_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 3) dst[i] = PackPixel(src[0], src[1], src[2], 255);
}

void PackRGBA8Scalar(const uint8_t* src, uint32_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 4) dst[i] = PackPixel(src[0], src[1], src[2], src[3]);
}

void PackRGB8Strided(const uint8_t* src, uint32_t* dst, size_t n, int stride) {
  for (size_t i = 0; i < n; ++i, src += stride) dst[i] = PackPixel(src[0], src[1], src[2], 255);
}

const RowKernels& ScalarRowKernels() {
  static const RowKernels k = {PackRGB8Scalar, PackRGBA8Scalar, "scalar"};
  return k;
}

int AvailableRowKernels(const RowKernels** out, int max) {
  int n = 0;
  if (n < max) out[n++] = &ScalarRowKernels();
#if defined(__x86_64__) || defined(__i386__)
  if (n < max && Ssse3RowKernels() != nullptr && __builtin_cpu_supports("ssse3")) out[n++] = Ssse3RowKernels();
#endif
  return n;
}

const RowKernels& ActiveRowKernels() {
  static const RowKernels* chosen = [] {
    const RowKernels* all[4];
    const int n = AvailableRowKernels(all, 4);
    // The list runs from plain to faster, so the last entry wins. With room for 4, the plain set
    // fills slot 0, so n is at least 1.
    return all[n - 1];
  }();
  return *chosen;
}

}  // namespace brennic::detail
