// The hybrid filter bank, eight time samples at a time (multiply, then
// add: no fused multiply-add).
#include <immintrin.h>

#include "audio/layer3_hybrid.h"

namespace movara::detail {

// Runs only long blocks here and hands short ones to HybridSse2. Each sum serves two samples: once
// in order and once mirrored through the reversed registers. The arrays passed in need no
// alignment, unlike the tables.
void HybridAvx2(const float* in, int block_type, float* overlap, float* out) {
  if (block_type == 2) {
    HybridSse2(in, block_type, overlap, out);
    return;
  }
  const HybridFolded& f = GetHybridFolded();
  // The 18 distinct sums: a = sums 0..7, b = sums 18..25, c = sums 8, 26.
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
  __m128 c = _mm_setzero_ps();
  for (int k = 0; k < 18; ++k) {
    __m256 x = _mm256_broadcast_ss(in + k);
    a = _mm256_add_ps(a, _mm256_mul_ps(x, _mm256_load_ps(f.half[k])));
    b = _mm256_add_ps(b, _mm256_mul_ps(x, _mm256_load_ps(f.half[k] + 8)));
    // Lanes 0 and 1 gather sums 8 and 26; the other two multiply zero padding.
    c = _mm_add_ps(c, _mm_mul_ps(_mm256_castps256_ps128(x), _mm_load_ps(f.half[k] + 16)));
  }
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  // Lane 0 becomes sum 7, which with the negated window factor gives out[10], since sum[10] =
  // -sum[7].
  const __m256 ra = _mm256_permutevar8x32_ps(a, reverse);
  const __m256 rb = _mm256_permutevar8x32_ps(b, reverse);
  const float(*w)[8] = f.win[block_type];
  const float* single = f.single[block_type];
  alignas(16) float cc[4];
  _mm_store_ps(cc, c);
  // The old overlap must be loaded before the stores below replace it with this granule's second
  // half.
  __m256 o0 = _mm256_loadu_ps(overlap), o1 = _mm256_loadu_ps(overlap + 10);
  float o8 = overlap[8], o9 = overlap[9];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_mul_ps(a, _mm256_load_ps(w[0])), o0));
  _mm256_storeu_ps(out + 10, _mm256_add_ps(_mm256_mul_ps(ra, _mm256_load_ps(w[1])), o1));
  out[8] = cc[0] * single[0] + o8;
  out[9] = cc[0] * single[1] + o9;
  _mm256_storeu_ps(overlap, _mm256_mul_ps(b, _mm256_load_ps(w[2])));
  _mm256_storeu_ps(overlap + 10, _mm256_mul_ps(rb, _mm256_load_ps(w[3])));
  overlap[8] = cc[1] * single[2];
  overlap[9] = cc[1] * single[3];
}

}  // namespace movara::detail
