// SSSE3 row kernels of the RGBA reader (this file alone is built for SSSE3;
// ActiveRowKernels runs it only on processors that have it).
#include <cstring>

#include "image/rgba_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>

namespace brennic::detail {
namespace {

// Four pixels from 12 bytes per step: each 3-byte group spread into a 4-byte
// lane whose fourth byte becomes 255. A 16-byte load reads 4 bytes past the
// 12 used, so the loop stops while 6 pixels (18 bytes) remain.
void PackRGB8Ssse3(const uint8_t* src, uint32_t* dst, size_t n) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  size_t i = 0;
  for (; i + 6 <= n; i += 4, src += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_shuffle_epi8(v, spread), opaque));
  }
  PackRGB8Scalar(src, dst + i, n - i);
}

// On a little-endian processor R, G, B, A bytes are already the packed pixel.
void PackRGBA8Copy(const uint8_t* src, uint32_t* dst, size_t n) { std::memcpy(dst, src, n * 4); }

}  // namespace

const RowKernels* Ssse3RowKernels() {
  static const RowKernels k = {PackRGB8Ssse3, PackRGBA8Copy, "ssse3"};
  return &k;
}

}  // namespace brennic::detail
#else
namespace brennic::detail {
const RowKernels* Ssse3RowKernels() { return nullptr; }
}  // namespace brennic::detail
#endif
