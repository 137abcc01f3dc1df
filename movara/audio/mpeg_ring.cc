#include "audio/mpeg_ring.h"

#include <climits>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace movara::detail {

namespace {

// Each cell is a 4-byte length followed by the payload.
constexpr int kLengthBytes = 4;

int CellLength(const uint8_t* cell) {
  int32_t n;
  std::memcpy(&n, cell, sizeof n);
  return n;
}

void SetCellLength(uint8_t* cell, int n) {
  int32_t v = n;
  std::memcpy(cell, &v, sizeof v);
}

// Sleeping on the count and waking its sleepers. The kernel's futex where
// there is one: the standard library's wait spins and yields first, which
// on a single core hands the processor to the other side after every cell,
// the very turns the ring exists to avoid.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void SleepWhile(std::atomic<uint32_t>* word, uint32_t value) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
  word->wait(value);
#endif
}

void WakeAll(std::atomic<uint32_t>* word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
  word->notify_all();
#endif
}

}  // namespace

MPEG_ring::MPEG_ring(int size, int count, int batch)
    : bufSize_(size > 0 ? size : 0), count_(count > 0 ? count : 1) {
  batch_ = batch > 0 ? batch : count_ / 2;
  if (batch_ < 1) batch_ = 1;
  if (batch_ > count_) batch_ = count_;
  size_t bytes = static_cast<size_t>(count_) * (bufSize_ + kLengthBytes);
  begin_ = new (std::nothrow) uint8_t[bytes]();
  timestamps_ = new (std::nothrow) double[count_];
  if (!begin_ || !timestamps_) return;
  for (int i = 0; i < count_; ++i) timestamps_[i] = -1;
  allocated_ = true;
}

MPEG_ring::~MPEG_ring() {
  ReleaseThreads();
  delete[] begin_;
  delete[] timestamps_;
}

void MPEG_ring::ReleaseThreads() {
  // A new value as well as a wake-up: a sleeper returns only when the count
  // it sleeps on has changed.
  filled_.fetch_or(kReleased);
  WakeAll(&filled_);
}

// The sleeping side publishes what it waits for before it reads the count
// once more, and the waking side changes the count before it reads that:
// with both in one order (seq_cst), one of them sees the other, so no
// wake-up is lost. A sleeper woken early just takes what is there.

uint8_t* MPEG_ring::NextWriteBuffer() {
  if (!allocated_) return nullptr;
  uint32_t f = filled_.load();
  if (!(f & kReleased) && f >= static_cast<uint32_t>(count_)) {
    writer_wants_.store(batch_);
    while (!((f = filled_.load()) & kReleased) && f >= static_cast<uint32_t>(count_)) SleepWhile(&filled_, f);
    writer_wants_.store(0);
  }
  if (f & kReleased) return nullptr;
  return begin_ + static_cast<size_t>(write_) * (bufSize_ + kLengthBytes) + kLengthBytes;
}

uint8_t* MPEG_ring::TryNextWriteBuffer() {
  if (!allocated_) return nullptr;
  uint32_t f = filled_.load();
  if ((f & kReleased) || f >= static_cast<uint32_t>(count_)) return nullptr;
  return begin_ + static_cast<size_t>(write_) * (bufSize_ + kLengthBytes) + kLengthBytes;
}

void MPEG_ring::WriteDone(int length, double timestamp) {
  if (!active()) return;
  if (length > bufSize_) length = bufSize_;
  if (length < 0) length = 0;
  SetCellLength(begin_ + static_cast<size_t>(write_) * (bufSize_ + kLengthBytes), length);
  timestamps_[write_] = timestamp;
  if (++write_ == count_) write_ = 0;
  uint32_t f = (filled_.fetch_add(1) + 1) & kCountMask;
  int wants = reader_wants_.load();
  if (wants > 0 && (static_cast<int>(f) >= wants || length == 0)) WakeAll(&filled_);
}

int MPEG_ring::NextReadBuffer(uint8_t** data) {
  if (!allocated_) return 0;
  uint32_t f = filled_.load();
  if (f == 0) {
    reader_wants_.store(batch_);
    while ((f = filled_.load()) == 0) SleepWhile(&filled_, 0);
    reader_wants_.store(0);
  }
  if (f & kReleased) return 0;
  uint8_t* cell = begin_ + static_cast<size_t>(read_) * (bufSize_ + kLengthBytes);
  *data = cell + kLengthBytes + read_offset_;
  return CellLength(cell) - read_offset_;
}

double MPEG_ring::ReadTimeStamp() { return active() ? timestamps_[read_] : 0; }

void MPEG_ring::ReadSome(int used) {
  if (!active()) return;
  // The rest stays where it is: the next read starts past the bytes used.
  int left = CellLength(begin_ + static_cast<size_t>(read_) * (bufSize_ + kLengthBytes)) - read_offset_;
  if (used > left) used = left;
  if (used < 0) used = 0;
  read_offset_ += used;
}

void MPEG_ring::ReadDone() {
  if (!active()) return;
  read_offset_ = 0;
  if (++read_ == count_) read_ = 0;
  uint32_t f = (filled_.fetch_sub(1) - 1) & kCountMask;
  int wants = writer_wants_.load();
  if (wants > 0 && count_ - static_cast<int>(f) >= wants) WakeAll(&filled_);
}

}  // namespace movara::detail
