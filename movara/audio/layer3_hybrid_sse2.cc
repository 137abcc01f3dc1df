// The hybrid filter bank, four time samples at a time.
#include <emmintrin.h>

#include "audio/layer3_hybrid.h"

namespace movara::detail {

// Short blocks run the three 12-point transforms and overlap them in z. Long blocks compute the 18
// distinct sums once and use each for two samples, with the mirrored sign already in the window
// factors.
void HybridSse2(const float* in, int block_type, float* overlap, float* out) {
  const HybridFolded& f = GetHybridFolded();
  if (block_type == 2) {
    // Window w's 12 outputs land at 6 + 6 w of the 36.
    alignas(16) float z[36] = {};
    for (int w = 0; w < 3; ++w) {
      __m128 acc[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
      for (int k = 0; k < 6; ++k) {
        const __m128 x = _mm_set1_ps(in[6 * w + k]);
        // acc[v] collects outputs 4v to 4v+3 of this window; short_ already contains the window
        // factor, so no separate windowing step follows.
        for (int v = 0; v < 3; ++v) acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(x, _mm_load_ps(&f.short_[k][4 * v])));
      }
      alignas(16) float part[12];
      for (int v = 0; v < 3; ++v) _mm_store_ps(part + 4 * v, acc[v]);
      // This must add, not assign: windows 0 and 1 both reach z[12..17], and windows 1 and 2 both
      // reach z[18..23].
      for (int i = 0; i < 12; ++i) z[6 + 6 * w + i] += part[i];
    }
    for (int i = 0; i < 18; ++i) {
      out[i] = z[i] + overlap[i];
      overlap[i] = z[18 + i];
    }
    return;
  }
  // The 18 distinct sums (see HybridFolded): 0..7, 18..25, then 8 and 26.
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), b0 = _mm_setzero_ps(), b1 = _mm_setzero_ps();
  __m128 c = _mm_setzero_ps();
  for (int k = 0; k < 18; ++k) {
    const __m128 x = _mm_set1_ps(in[k]);
    const float* h = f.half[k];
    a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_load_ps(h)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_load_ps(h + 4)));
    b0 = _mm_add_ps(b0, _mm_mul_ps(x, _mm_load_ps(h + 8)));
    b1 = _mm_add_ps(b1, _mm_mul_ps(x, _mm_load_ps(h + 12)));
    c = _mm_add_ps(c, _mm_mul_ps(x, _mm_load_ps(h + 16)));
  }
  // Reverses four lanes. Mirroring eight sums also swaps the halves, so out[10..13] comes from
  // rev(a1), sums 7 to 4, and out[14..17] from rev(a0), sums 3 to 0.
  auto rev = [](__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); };
  const float(*w)[8] = f.win[block_type];
  const float* single = f.single[block_type];
  alignas(16) float cc[4];
  _mm_store_ps(cc, c);
  // Read the previous granule's half now, because the stores at the end overwrite the same array.
  const __m128 o0 = _mm_loadu_ps(overlap), o1 = _mm_loadu_ps(overlap + 4);
  const __m128 o2 = _mm_loadu_ps(overlap + 10), o3 = _mm_loadu_ps(overlap + 14);
  const float o8 = overlap[8], o9 = overlap[9];
  _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(a0, _mm_load_ps(w[0])), o0));
  _mm_storeu_ps(out + 4, _mm_add_ps(_mm_mul_ps(a1, _mm_load_ps(w[0] + 4)), o1));
  _mm_storeu_ps(out + 10, _mm_add_ps(_mm_mul_ps(rev(a1), _mm_load_ps(w[1])), o2));
  _mm_storeu_ps(out + 14, _mm_add_ps(_mm_mul_ps(rev(a0), _mm_load_ps(w[1] + 4)), o3));
  out[8] = cc[0] * single[0] + o8;
  out[9] = cc[0] * single[1] + o9;
  _mm_storeu_ps(overlap, _mm_mul_ps(b0, _mm_load_ps(w[2])));
  _mm_storeu_ps(overlap + 4, _mm_mul_ps(b1, _mm_load_ps(w[2] + 4)));
  _mm_storeu_ps(overlap + 10, _mm_mul_ps(rev(b1), _mm_load_ps(w[3])));
  _mm_storeu_ps(overlap + 14, _mm_mul_ps(rev(b0), _mm_load_ps(w[3] + 4)));
  overlap[8] = cc[1] * single[2];
  overlap[9] = cc[1] * single[3];
}

}  // namespace movara::detail
