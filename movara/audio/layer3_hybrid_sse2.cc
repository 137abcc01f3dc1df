// The hybrid filter bank, four time samples at a time.
#include <emmintrin.h>

#include "audio/layer3_hybrid.h"

namespace movara::detail {

void HybridSse2(const float* in, int block_type, float* overlap, float* out) {
  const HybridFolded& f = GetHybridFolded();
  alignas(16) float z[40];
  if (block_type == 2) {
    __m128 acc[9];
    for (__m128& a : acc) a = _mm_setzero_ps();
    for (int w = 0; w < 3; ++w) {
      // Window w lands at 6 + 6 w: sums over 12 outputs, added in place.
      __m128 s[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
      for (int k = 0; k < 6; ++k) {
        __m128 x = _mm_set1_ps(in[6 * w + k]);
        for (int v = 0; v < 3; ++v) s[v] = _mm_add_ps(s[v], _mm_mul_ps(x, _mm_load_ps(&f.m[2][k][4 * v])));
      }
      alignas(16) float part[12];
      for (int v = 0; v < 3; ++v) _mm_store_ps(part + 4 * v, s[v]);
      alignas(16) float* zz = reinterpret_cast<float*>(acc);
      for (int i = 0; i < 12; ++i) zz[6 + 6 * w + i] += part[i];
    }
    for (int v = 0; v < 9; ++v) _mm_store_ps(z + 4 * v, acc[v]);
  } else {
    __m128 acc[9];
    for (__m128& a : acc) a = _mm_setzero_ps();
    for (int k = 0; k < 18; ++k) {
      __m128 x = _mm_set1_ps(in[k]);
      const float* m = f.m[block_type][k];
      for (int v = 0; v < 9; ++v) acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(x, _mm_load_ps(m + 4 * v)));
    }
    for (int v = 0; v < 9; ++v) _mm_store_ps(z + 4 * v, acc[v]);
  }
  for (int i = 0; i < 18; ++i) {
    out[i] = z[i] + overlap[i];
    overlap[i] = z[18 + i];
  }
}

}  // namespace movara::detail
