// The audio clock: the seconds of sound handed to the mixer, plus the time
// since the last hand-over, read by the video thread to pace its pictures.
//
// The mixer writes it (SDL's audio thread or the caller's), the video and
// the caller's thread read it. Tick differences are taken as signed and
// kept within the block last handed over, so that a tick count that wraps,
// stands still or is read before the mixer's own reading never makes the
// clock run backwards or leap ahead; between two resyncs it only grows.
#ifndef MOVARA_AUDIO_AUDIO_CLOCK_H
#define MOVARA_AUDIO_AUDIO_CLOCK_H

#include "SDL.h"

namespace movara::detail {

class AudioClock {
 public:
  // Milliseconds of a free-running counter; SDL_GetTicks unless a test
  // moves time by hand.
  using TickSource = Uint32 (*)();

  AudioClock();
  ~AudioClock();
  AudioClock(const AudioClock&) = delete;
  AudioClock& operator=(const AudioClock&) = delete;

  void set_tick_source(TickSource ticks) { ticks_ = ticks ? ticks : SDL_GetTicks; }

  // The clock reads `seconds` until the next hand-over.
  void Resync(double seconds);
  // The mixer took a block of `block` seconds; `advance` is the sound that
  // has played since the previous hand-over (0 for the first).
  void Mixed(double advance, double block);
  // The presentation time in seconds.
  double Now();

 private:
  SDL_mutex* lock_;
  TickSource ticks_ = SDL_GetTicks;
  double base_ = 0;   // seconds at the last hand-over
  double block_ = 0;  // seconds of the block handed over then
  double last_ = 0;   // the latest reading, the floor of the next one
  Uint32 start_ = 0;  // ticks at the last hand-over
  bool running_ = false;
};

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_AUDIO_CLOCK_H
