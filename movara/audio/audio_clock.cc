#include "audio/audio_clock.h"

#include <cstdint>

#include "base/scoped_lock.h"

namespace movara::detail {

AudioClock::AudioClock() : lock_(SDL_CreateMutex()) {}

AudioClock::~AudioClock() {
  if (lock_) SDL_DestroyMutex(lock_);
}

void AudioClock::Resync(double seconds) {
  ScopedLock hold(lock_);
  base_ = last_ = seconds;
  block_ = 0;
  running_ = false;
}

void AudioClock::Mixed(double advance, double block) {
  ScopedLock hold(lock_);
  base_ += advance > 0 ? advance : 0;
  block_ = block > 0 ? block : 0;
  start_ = ticks_();
  running_ = true;
}

double AudioClock::Now() {
  ScopedLock hold(lock_);
  double t = base_;
  if (running_) {
    // Signed: a reading taken just before the mixer's own comes out
    // slightly negative, not as a wrapped four billion milliseconds.
    int32_t elapsed_ms = static_cast<int32_t>(ticks_() - start_);
    double elapsed = elapsed_ms > 0 ? elapsed_ms / 1000.0 : 0;
    // No further than the block handed over: beyond it nothing was mixed,
    // and the next hand-over takes the clock on from there.
    if (elapsed > block_) elapsed = block_;
    t += elapsed;
  }
  if (t < last_) t = last_;
  last_ = t;
  return t;
}

}  // namespace movara::detail
