// Mixing 16-bit PCM into the mixer's buffer: the samples scaled by the
// volume and added with saturation. The library mixes with its own kernels
// whatever the device: they read straight from the ring's cells and need no
// device (SDL's own mixer takes its sample format from the open device and
// mixes nothing without one).
#ifndef MOVARA_AUDIO_MIX_H
#define MOVARA_AUDIO_MIX_H

#include <cstdint>

namespace movara::detail {

// The largest volume, at which samples are added unscaled.
constexpr int kMixMaxVolume = 128;

// Adds `bytes` bytes of 16-bit samples from `src` into `dst`, each scaled
// by volume / 128 (truncated toward zero) and the sum held to the 16-bit
// range. `big_endian` gives the byte order of both buffers. A trailing odd
// byte is left alone. Volumes above 128 count as 128; 0 or less adds
// nothing. The buffers need no alignment and must not overlap.
using MixKernel = void (*)(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian);

struct MixDsp {
  MixKernel mix;
};

// The kernel for the CPU features in `cpu_flags` (see base/cpu.h).
void InitMixDsp(MixDsp* dsp, unsigned cpu_flags);

// The reference, and the vector variants (which take the host to be
// little-endian, as every processor with these extensions is).
void MixS16(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian);
void MixS16Sse2(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian);
void MixS16Avx2(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian);

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_MIX_H
