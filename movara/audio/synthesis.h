// The polyphase synthesis filter bank shared by all layers: 32 subband
// samples per channel and step in, 32 PCM samples per channel out, in
// single precision. Matrixing is a fast 32-point DCT; windowing runs over
// the last 16 matrixed steps kept in a per-channel history.
#ifndef MOVARA_AUDIO_SYNTHESIS_H
#define MOVARA_AUDIO_SYNTHESIS_H

#include <cstdint>

namespace movara::detail {

// The synthesis window D[i] (512 taps), stored as 32 rows of 16: row j holds
// D[j + 32 t] for t = 0..15.
extern const float kSynthesisWindow[32][16];

// Steps of one frame, with room for the vector kernels to round up.
constexpr int kMaxSteps = 40;

// Subband samples of one frame: [channel][subband][step].
struct SubbandFrame {
  alignas(32) float s[2][32][kMaxSteps];
};

// History of one channel: rows of the 64 matrixed values (V[0..31] then
// V[32..63]) per step; the 16 last steps of the previous frame, then the
// steps of the frame being made.
struct SynthesisHistory {
  static constexpr int kKept = 16;
  alignas(32) float v[kKept + kMaxSteps][64];
};

// One windowing step for `channels` (1 or 2) channels whose newest matrixed
// row is newest[ch] (the 15 rows before it are the earlier steps): writes
// 32 samples per channel (16 at half rate, every second one) to `out`,
// interleaved for two channels, rounded to nearest and clipped to 16 bits.
using WindowKernel = void (*)(const float* const* newest, int channels, int16_t* out, bool half_rate);

// Matrixes `count` steps of one channel: subband k of step s is at
// subband[k * stride + s]; step s goes to rows[64 s .. 64 s + 63]. Vector
// variants may compute (and write) up to 7 steps more, on whatever the
// padding holds.
using MatrixKernel = void (*)(const float* subband, int stride, int count, float* rows);

struct SynthesisDsp {
  WindowKernel window;
  MatrixKernel matrix;
};

// The kernels for the CPU features in `cpu_flags` (see base/cpu.h).
void InitSynthesisDsp(SynthesisDsp* dsp, unsigned cpu_flags);

// Runs `steps` steps of `frame` through the filter of `channels` channels
// into `out` (interleaved), and keeps the history for the next frame.
void SynthesizeFrame(const SynthesisDsp& dsp, SynthesisHistory* history, int channels, const SubbandFrame& frame,
                     int steps, int16_t* out, bool half_rate);

// Matrixes 32 subband samples of one step into `slot` (64 values).
void Matrix32(const float* subband, float* slot);

// The window in natural order (D[0..511]), as the kernels use it.
const float* SynthesisWindowLinear();

void WindowScalar(const float* const* newest, int channels, int16_t* out, bool half_rate);
void WindowSse2(const float* const* newest, int channels, int16_t* out, bool half_rate);
void WindowAvx2(const float* const* newest, int channels, int16_t* out, bool half_rate);
void MatrixScalar(const float* subband, int stride, int count, float* rows);
void MatrixSse2(const float* subband, int stride, int count, float* rows);
void MatrixAvx2(const float* subband, int stride, int count, float* rows);

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_SYNTHESIS_H
