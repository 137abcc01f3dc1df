// The 32-point DCT at the heart of the matrixing, after Lee's
// factorisation, written once for any value type: a float (the reference)
// or a vector of floats whose lanes are consecutive steps. Every lane does
// the same operations in the same order, so all variants give the same bits.
#ifndef MOVARA_AUDIO_LEE_DCT_H
#define MOVARA_AUDIO_LEE_DCT_H

namespace movara::detail {

// 1 / (2 cos((2k + 1) pi / 2N)) for N = 32, 16, 8, 4, 2 at offsets 0, 16,
// 24, 28, 30, computed once.
const float* LeeDctCoefficients();

constexpr int LeeOffset(int n) { return n == 32 ? 0 : n == 16 ? 16 : n == 8 ? 24 : n == 4 ? 28 : 30; }

// X[m] = sum_k x[k] cos((2k + 1) m pi / 2N): split into the sum and the
// scaled difference of mirrored inputs, transform both halves, interleave.
template <int N, typename T>
inline void LeeDct(const T* in, T* out, const float* c) {
  if constexpr (N == 1) {
    out[0] = in[0];
  } else {
    T g[N / 2], h[N / 2], G[N / 2], H[N / 2];
    for (int k = 0; k < N / 2; ++k) {
      T a = in[k], b = in[N - 1 - k];
      g[k] = a + b;
      h[k] = (a - b) * c[LeeOffset(N) + k];
    }
    LeeDct<N / 2>(g, G, c);
    LeeDct<N / 2>(h, H, c);
    for (int m = 0; m < N / 2 - 1; ++m) {
      out[2 * m] = G[m];
      out[2 * m + 1] = H[m] + H[m + 1];
    }
    out[N - 2] = G[N / 2 - 1];
    out[N - 1] = H[N / 2 - 1];
  }
}

// The 64 matrixed values V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k]
// follow from the transform X by symmetry; `get(m)` yields X[m] of one step.
template <typename Get>
inline void StoreMatrixed(Get get, float* slot) {
  for (int i = 0; i < 16; ++i) slot[i] = get(16 + i);
  slot[16] = 0.0f;
  for (int i = 17; i < 48; ++i) slot[i] = -get(48 - i);
  for (int i = 48; i < 64; ++i) slot[i] = -get(i - 48);
}

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LEE_DCT_H
