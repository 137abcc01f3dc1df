// The hybrid filter bank of layer III: per subband an inverse MDCT (36
// points for long blocks, three of 12 for short ones), windowed by block
// type and overlapped with the previous granule's second half.
#ifndef MOVARA_AUDIO_LAYER3_HYBRID_H
#define MOVARA_AUDIO_LAYER3_HYBRID_H

namespace movara::detail {

// One subband: 18 spectral values in (for short blocks three windows of
// six, window w at 6 w), 18 time samples out; `overlap` (18 values) holds
// the previous granule's second half and receives this one's.
// block_type 0, 1 and 3 are long blocks, 2 short.
using HybridKernel = void (*)(const float* in, int block_type, float* overlap, float* out);

struct HybridDsp {
  HybridKernel subband;
};

void InitHybridDsp(HybridDsp* dsp, unsigned cpu_flags);

// Straight from the definition, with the start-up tables.
void HybridReference(const float* in, int block_type, float* overlap, float* out);
// The long transforms from their 18 distinct sums (see HybridFolded), eight
// (AVX2) or four (SSE2) at a time; the short ones four at a time.
void HybridAvx2(const float* in, int block_type, float* overlap, float* out);
void HybridSse2(const float* in, int block_type, float* overlap, float* out);

// Tables of the vector kernels.
struct HybridFolded {
  // The 12-point transform with its window: [k][i] = window(i) cos(i, k).
  alignas(16) float short_[6][12];
  // The 36 sums of a long transform hold only 18 distinct values, up to
  // sign: sum[17 - i] = -sum[i] and sum[35 - i] = sum[18 + i] for i =
  // 0..8. Per k the cosines of sums 0..7, 18..25, then 8 and 26 (padded).
  alignas(32) float half[18][24];
  // Window factors of those sums for each long block type: for out[0..7],
  // out[10..17] (reversed sums 7..0, negated), overlap[0..7] (sums
  // 18..25), overlap[10..17] (reversed sums 25..18); then the four single
  // ones: out[8], out[9], overlap[8], overlap[9].
  alignas(32) float win[4][4][8];
  float single[4][4];
};
const HybridFolded& GetHybridFolded();

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER3_HYBRID_H
