// The PCM hand-over between the audio decode thread and the mixer: a ring of
// cells, one decoded frame each. One writer and one reader at a time.
//
// The count of filled cells is the whole synchronisation: the writer
// publishes a cell by raising it, the reader returns one by lowering it, and
// neither takes a lock. A side that finds nothing to do sleeps on the count
// and says how much it waits for; the other side wakes it only once that
// much is there. So on a full ring the decoder sleeps until `batch` cells
// are free and then decodes them in one go, and a mixer on an empty ring
// sleeps until `batch` cells are filled (or an empty cell says the decoder
// stopped): on one core the two threads trade a few large turns instead of
// two per frame.
#ifndef MOVARA_AUDIO_MPEG_RING_H
#define MOVARA_AUDIO_MPEG_RING_H

#include <atomic>
#include <cstdint>

namespace movara::detail {

class MPEG_ring {
 public:
  // `size` payload bytes per cell, `count` cells; a side that finds nothing
  // to do waits for `batch` cells (half the ring when 0).
  MPEG_ring(int size, int count = 16, int batch = 0);
  virtual ~MPEG_ring();
  MPEG_ring(const MPEG_ring&) = delete;
  MPEG_ring& operator=(const MPEG_ring&) = delete;

  bool active() const { return allocated_ && !(filled_.load(std::memory_order_acquire) & kReleased); }
  int size() const { return bufSize_; }
  int count() const { return count_; }

  // Writer: waits for a free cell; null when the ring is (or became) inactive.
  uint8_t* NextWriteBuffer();
  // The same without waiting: null when no cell is free.
  uint8_t* TryNextWriteBuffer();
  // Publishes the cell. An empty one (length 0) wakes a waiting reader at
  // once, short of its batch: the decoder has stopped or found no frame.
  void WriteDone(int length, double timestamp = -1);

  // Reader: waits for a filled cell (for `batch` of them when the ring is
  // empty); 0 when the ring is (or became) inactive.
  int NextReadBuffer(uint8_t** data);
  double ReadTimeStamp();
  // Drops the first `used` bytes of the read cell, which stays readable.
  void ReadSome(int used);
  void ReadDone();

  // Wakes both sides for good: every later wait returns at once.
  void ReleaseThreads();

 private:
  static constexpr uint32_t kReleased = 1u << 30;
  static constexpr uint32_t kCountMask = kReleased - 1;

  int bufSize_;
  int count_;
  int batch_;
  bool allocated_ = false;
  uint8_t* begin_ = nullptr;
  double* timestamps_ = nullptr;
  // Filled cells, with kReleased once released: the writer raises it, the
  // reader lowers it, both sleep on it.
  std::atomic<uint32_t> filled_{0};
  // What a sleeping side waits for (cells filled for the reader, cells free
  // for the writer); 0 while it does not sleep.
  std::atomic<int> reader_wants_{0};
  std::atomic<int> writer_wants_{0};
  // The writer's cell, and the reader's cell with the bytes already taken
  // from it; each belongs to its side alone.
  int write_ = 0;
  int read_ = 0;
  int read_offset_ = 0;
};

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_MPEG_RING_H
