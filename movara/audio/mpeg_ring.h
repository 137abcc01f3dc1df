// The PCM hand-over between the audio decode thread and the mixer: a ring of
// cells, one decoded frame each, guarded by two counting semaphores (filled
// cells for the reader, free cells for the writer). The semaphores are the
// whole synchronisation; one writer and one reader at a time.
#ifndef MOVARA_AUDIO_MPEG_RING_H
#define MOVARA_AUDIO_MPEG_RING_H

#include <atomic>
#include <cstdint>

#include "SDL.h"

namespace movara::detail {

class MPEG_ring {
 public:
  // `size` payload bytes per cell, `count` cells.
  MPEG_ring(int size, int count = 16);
  virtual ~MPEG_ring();
  MPEG_ring(const MPEG_ring&) = delete;
  MPEG_ring& operator=(const MPEG_ring&) = delete;

  bool active() const { return active_; }
  int size() const { return bufSize_; }

  // Writer: waits for a free cell; null when the ring is (or became) inactive.
  uint8_t* NextWriteBuffer();
  // The same without waiting: null when no cell is free.
  uint8_t* TryNextWriteBuffer();
  void WriteDone(int length, double timestamp = -1);

  // Reader: waits for a filled cell; 0 when the ring is (or became) inactive.
  int NextReadBuffer(uint8_t** data);
  double ReadTimeStamp();
  // Drops the first `used` bytes of the read cell, which stays readable.
  void ReadSome(int used);
  void ReadDone();

  // Wakes both sides for good: every later wait returns at once.
  void ReleaseThreads();

 private:
  MPEG_ring* ring_;  // the shared part: the object itself
  int bufSize_;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  double* timestamps_ = nullptr;
  double* timestamp_read_ = nullptr;
  double* timestamp_write_ = nullptr;
  uint8_t* read_ = nullptr;
  uint8_t* write_ = nullptr;
  int count_;
  std::atomic<bool> active_{false};
  SDL_sem* readwait_ = nullptr;
  SDL_sem* writewait_ = nullptr;
};

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_MPEG_RING_H
