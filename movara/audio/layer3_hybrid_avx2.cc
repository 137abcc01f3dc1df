// The hybrid filter bank, eight time samples at a time (multiply, then
// add: no fused multiply-add).
#include <immintrin.h>

#include "audio/layer3_hybrid.h"

namespace movara::detail {

void HybridAvx2(const float* in, int block_type, float* overlap, float* out) {
  if (block_type == 2) {
    HybridSse2(in, block_type, overlap, out);
    return;
  }
  const HybridFolded& f = GetHybridFolded();
  __m256 acc[5];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  for (int k = 0; k < 18; ++k) {
    __m256 x = _mm256_broadcast_ss(in + k);
    const float* m = f.m[block_type][k];
    for (int v = 0; v < 5; ++v) acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(x, _mm256_load_ps(m + 8 * v)));
  }
  alignas(32) float z[40];
  for (int v = 0; v < 5; ++v) _mm256_store_ps(z + 8 * v, acc[v]);
  __m256 o0 = _mm256_loadu_ps(overlap), o1 = _mm256_loadu_ps(overlap + 8);
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_load_ps(z), o0));
  _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_load_ps(z + 8), o1));
  out[16] = z[16] + overlap[16];
  out[17] = z[17] + overlap[17];
  _mm256_storeu_ps(overlap, _mm256_loadu_ps(z + 18));
  _mm256_storeu_ps(overlap + 8, _mm256_loadu_ps(z + 26));
  overlap[16] = z[34];
  overlap[17] = z[35];
}

}  // namespace movara::detail
