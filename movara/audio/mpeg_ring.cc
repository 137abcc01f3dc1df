#include "audio/mpeg_ring.h"

#include <cstring>
#include <new>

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

}  // namespace

MPEG_ring::MPEG_ring(int size, int count) : ring_(this), bufSize_(size > 0 ? size : 0), count_(count > 0 ? count : 1) {
  size_t bytes = static_cast<size_t>(count_) * (bufSize_ + kLengthBytes);
  begin_ = new (std::nothrow) uint8_t[bytes]();
  timestamps_ = new (std::nothrow) double[count_];
  readwait_ = SDL_CreateSemaphore(0);
  writewait_ = SDL_CreateSemaphore(count_);
  if (!begin_ || !timestamps_ || !readwait_ || !writewait_) return;
  end_ = begin_ + bytes;
  read_ = write_ = begin_;
  timestamp_read_ = timestamp_write_ = timestamps_;
  for (int i = 0; i < count_; ++i) timestamps_[i] = -1;
  active_ = true;
}

MPEG_ring::~MPEG_ring() {
  ReleaseThreads();
  if (readwait_) SDL_DestroySemaphore(readwait_);
  if (writewait_) SDL_DestroySemaphore(writewait_);
  delete[] begin_;
  delete[] timestamps_;
}

void MPEG_ring::ReleaseThreads() {
  ring_->active_ = false;
  // One count on each semaphore is enough: a woken waiter sees the ring
  // inactive and returns without consuming more.
  if (readwait_) {
    while (SDL_SemValue(readwait_) == 0) SDL_SemPost(readwait_);
  }
  if (writewait_) {
    while (SDL_SemValue(writewait_) == 0) SDL_SemPost(writewait_);
  }
}

uint8_t* MPEG_ring::NextWriteBuffer() {
  if (!ring_->active_) return nullptr;
  SDL_SemWait(writewait_);
  if (!ring_->active_) return nullptr;
  return write_ + kLengthBytes;
}

uint8_t* MPEG_ring::TryNextWriteBuffer() {
  if (!ring_->active_ || SDL_SemTryWait(writewait_) != 0) return nullptr;
  return write_ + kLengthBytes;
}

void MPEG_ring::WriteDone(int length, double timestamp) {
  if (!ring_->active_) return;
  if (length > bufSize_) length = bufSize_;
  if (length < 0) length = 0;
  SetCellLength(write_, length);
  *timestamp_write_ = timestamp;
  write_ += bufSize_ + kLengthBytes;
  if (write_ >= end_) write_ = begin_;
  if (++timestamp_write_ == timestamps_ + count_) timestamp_write_ = timestamps_;
  SDL_SemPost(readwait_);
}

int MPEG_ring::NextReadBuffer(uint8_t** data) {
  if (!ring_->active_) return 0;
  SDL_SemWait(readwait_);
  if (!ring_->active_) return 0;
  *data = read_ + kLengthBytes;
  return CellLength(read_);
}

double MPEG_ring::ReadTimeStamp() { return ring_->active_ ? *timestamp_read_ : 0; }

void MPEG_ring::ReadSome(int used) {
  if (!ring_->active_) return;
  int length = CellLength(read_);
  if (used > length) used = length;
  if (used < 0) used = 0;
  std::memmove(read_ + kLengthBytes, read_ + kLengthBytes + used, length - used);
  SetCellLength(read_, length - used);
  SDL_SemPost(readwait_);
}

void MPEG_ring::ReadDone() {
  if (!ring_->active_) return;
  read_ += bufSize_ + kLengthBytes;
  if (read_ >= end_) read_ = begin_;
  if (++timestamp_read_ == timestamps_ + count_) timestamp_read_ = timestamps_;
  SDL_SemPost(writewait_);
}

}  // namespace movara::detail
