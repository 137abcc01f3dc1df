// Pieces the demultiplexer and the decoders share: the rate tables of the
// audio frame header and a scoped SDL mutex.
#ifndef MOVARA_PLAYER_COMMON_H
#define MOVARA_PLAYER_COMMON_H

#include <SDL.h>

namespace movara::detail {

// Hz by [version * 3 + index]; version 1 is the lower sampling frequencies.
inline constexpr int kAudioFrequencies[6] = {44100, 48000, 32000, 22050, 24000, 16000};

// kbit/s by [version][layer - 1][index]; index 0 is the free format.
inline constexpr int kAudioBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

// Holds an SDL mutex for one scope; a null mutex (a caller who gave none)
// holds nothing.
class ScopedLock {
 public:
  explicit ScopedLock(SDL_mutex* m) : m_(m) {
    if (m_) SDL_mutexP(m_);
  }
  ~ScopedLock() {
    if (m_) SDL_mutexV(m_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  SDL_mutex* m_;
};

}  // namespace movara::detail

#endif  // MOVARA_PLAYER_COMMON_H
