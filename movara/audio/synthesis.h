// The polyphase synthesis filter bank shared by all layers: 32 subband
// samples per channel in, 32 PCM samples per channel out, in single
// precision. Matrixing is a fast 32-point DCT; windowing runs over the last
// 16 matrixed steps kept in a per-channel history.
#ifndef MOVARA_AUDIO_SYNTHESIS_H
#define MOVARA_AUDIO_SYNTHESIS_H

#include <cstdint>

namespace movara::detail {

// The synthesis window D[i] (512 taps), stored as 32 rows of 16: row j holds
// D[j + 32 t] for t = 0..15.
extern const float kSynthesisWindow[32][16];

// History of one channel: 16 steps of the 64 matrixed values (V[0..31] then
// V[32..63]).
struct SynthesisHistory {
  alignas(32) float v[16][64];
};

// One windowing step over the histories of `channels` (1 or 2) channels
// whose newest step sits at slot `pos`: writes 32 samples per channel (16
// at half rate, every second one) to `out`, interleaved for two channels,
// rounded to nearest and clipped to 16 bits.
using WindowKernel = void (*)(const SynthesisHistory* history, int channels, int pos, int16_t* out, bool half_rate);

struct SynthesisDsp {
  WindowKernel window;
};

// The kernels for the CPU features in `cpu_flags` (see player/cpu.h).
void InitSynthesisDsp(SynthesisDsp* dsp, unsigned cpu_flags);

// Matrixes 32 subband samples into `slot` (64 values).
void Matrix32(const float* subband, float* slot);

// The window in natural order (D[0..511]), as the kernels use it.
const float* SynthesisWindowLinear();

void WindowScalar(const SynthesisHistory* history, int channels, int pos, int16_t* out, bool half_rate);
void WindowSse2(const SynthesisHistory* history, int channels, int pos, int16_t* out, bool half_rate);
void WindowAvx2(const SynthesisHistory* history, int channels, int pos, int16_t* out, bool half_rate);

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_SYNTHESIS_H
