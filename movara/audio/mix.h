// Mixing 16-bit PCM into a caller's buffer without an SDL audio device:
// SDL's own mixer takes its sample format from the open device and mixes
// nothing without one.
#ifndef MOVARA_AUDIO_MIX_H
#define MOVARA_AUDIO_MIX_H

#include <cstdint>

namespace movara::detail {

// The largest volume, at which samples are added unscaled.
constexpr int kMixMaxVolume = 128;

// Adds `bytes` bytes of 16-bit samples from `src` into `dst`, each scaled
// by volume / 128 (truncated toward zero) and the sum held to the 16-bit
// range. `big_endian` gives the byte order of both buffers. A trailing odd
// byte is left alone.
void MixS16(uint8_t* dst, const uint8_t* src, int bytes, int volume, bool big_endian);

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_MIX_H
