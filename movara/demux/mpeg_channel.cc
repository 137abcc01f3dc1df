/*
 * Queues copies of a stream's packets and hands them out as one run of bytes. Insert and InsertEnd
 * append at tail_, NextPacket moves current_ along the list, Read and ReadByte consume the bytes
 * between read_ and stop_, and Collect frees what lies behind from head_. A reader with nothing
 * after current_ gives up lock_ and has the system parse, which can feed this same list. Whatever
 * was read from the members before such a gap has to be checked again after it.
 */
#include "demux/mpeg_channel.h"

#include <cstring>
#include <new>

#include "base/scoped_lock.h"
#include "demux/mpeg_system.h"

namespace movara::detail {

// Channel code never calls into the system while it holds the channel mutex
// (the system locks channels, not the other way round).

namespace {

void FreePacket(MPEGpacket* p) {
  delete[] p->data;
  delete p;
}

}  // namespace

MPEGchannel::MPEGchannel(MPEGsystem* system, uint8_t id) : id_(id), system_(system) {
  lock_ = SDL_CreateMutex();
  NewHead();
}

MPEGchannel::~MPEGchannel() {
  FreeAll();
  if (lock_) SDL_DestroyMutex(lock_);
}

// The list starts with an empty node, so current_ has a place to stand and Append a tail to link
// to before data arrives.
bool MPEGchannel::NewHead() {
  head_ = tail_ = current_ = new (std::nothrow) MPEGpacket;
  return head_ != nullptr;
}

void MPEGchannel::FreeAll() {
  MPEGpacket* p = head_;
  while (p) {
    MPEGpacket* next = p->next;
    FreePacket(p);
    p = next;
  }
  head_ = tail_ = current_ = nullptr;
}

bool MPEGchannel::WaitForPacket() {
  while (current_ && !current_->next) {
    SDL_mutexV(lock_);
    system_->PostRequest();
    bool ok = system_->ServeRequests();
    SDL_mutexP(lock_);
    // A failed pass counts only if it left nothing behind current_; a packet or end marker queued
    // before the failure is still delivered.
    if (!ok && current_ && !current_->next) return false;
  }
  if (!current_) return false;
  // The end marker, once reached by reading, is never left until a reset.
  if (current_->size > 0 || skip_head_) {
    skip_head_ = false;
    current_ = current_->next;
    // queued_ covers only packets after current_: with 100 and 50 bytes waiting it is 150, and
    // entering the first leaves 50.
    queued_ -= current_->size;
  }
  return true;
}

bool MPEGchannel::NextPacket(bool take_time) {
  ScopedLock hold(lock_);
  if (!current_) return false;
  // The reader's reference moves from the old packet to the new one. During the wait current_ may
  // have none, which is why Collect adds its own.
  if (current_->users > 0) current_->users--;
  if (!WaitForPacket() || !current_ || current_->size == 0) {
    read_ = stop_ = nullptr;
    return false;
  }
  current_->users++;
  if (queued_ < kReadAhead) system_->PostRequest();
  read_ = current_->data;
  stop_ = current_->data + current_->size;
  if (take_time) {
    time_ = current_->time;
    // Pairs the stamp with the position of the packet's first byte, before any of it is consumed.
    time_pos_ = pos_;
  }
  return true;
}

int MPEGchannel::Read(uint8_t* buffer, int length, bool short_read) {
  int total = 0;
  bool taken = false;
  while (length > 0) {
    SDL_mutexP(lock_);
    if (!current_ || (current_->size == 0 && !skip_head_)) {
      SDL_mutexV(lock_);
      break;
    }
    if (read_ == nullptr || read_ >= stop_) {
      // One call keeps the stamp of the first packet it enters; later packets replace it only
      // while time_ is still -1.
      bool take = !(taken && time_ != -1);
      SDL_mutexV(lock_);
      if (!NextPacket(take)) break;
      taken = true;
      continue;
    }
    int n = static_cast<int>(stop_ - read_);
    if (n > length) n = length;
    std::memcpy(buffer, read_, n);
    read_ += n;
    pos_ += n;
    SDL_mutexV(lock_);
    buffer += n;
    total += n;
    length -= n;
    // A short read ends at a chunk boundary only on a multiple of 4: chunks of 10 and 22 bytes
    // stop at 32, not at 10.
    if (short_read && (total % 4) == 0) break;
  }
  return total;
}

int MPEGchannel::ReadByte() {
  SDL_mutexP(lock_);
  if (read_ == nullptr || read_ >= stop_) {
    SDL_mutexV(lock_);
    if (!NextPacket(true)) return -1;
    SDL_mutexP(lock_);
    if (read_ == nullptr || read_ >= stop_) {  // reset by a seek meanwhile
      SDL_mutexV(lock_);
      return -1;
    }
  }
  int b = *read_++;
  pos_++;
  SDL_mutexV(lock_);
  return b;
}

bool MPEGchannel::AtEnd() {
  ScopedLock hold(lock_);
  // An empty packet with skip_head_ set is the fresh list head, not the end.
  return !current_ || (current_->size == 0 && !skip_head_);
}

double MPEGchannel::PacketTime() {
  ScopedLock hold(lock_);
  return current_ ? current_->time : -1;
}

void MPEGchannel::Append(const uint8_t* data, int size, double time) {
  MPEGpacket* p = new (std::nothrow) MPEGpacket;
  if (!p) return;
  if (size > 0) {
    p->data = new (std::nothrow) uint8_t[size];
    if (!p->data) {
      delete p;
      return;
    }
    std::memcpy(p->data, data, size);
  }
  p->size = size;
  p->time = time;
  {
    ScopedLock hold(lock_);
    if (!tail_) {
      FreePacket(p);
      return;
    }
    queued_ += size;
    p->prev = tail_;
    tail_->next = p;
    tail_ = p;
  }
  Collect();
}

void MPEGchannel::Insert(const uint8_t* data, int size, double time) {
  if (!enabled_) return;
  Append(data, size, time);
}

void MPEGchannel::InsertEnd() { Append(nullptr, 0, -1); }

void MPEGchannel::Collect() {
  ScopedLock hold(lock_);
  if (!current_) return;
  current_->users++;
  // Stops at the first packet in use, so everything after a marked packet survives too. The last
  // node always stays, keeping tail_ valid.
  while (head_ && head_->next && head_->users == 0) {
    MPEGpacket* next = head_->next;
    next->prev = nullptr;
    FreePacket(head_);
    head_ = next;
  }
  current_->users--;
}

void MPEGchannel::Reset() {
  ScopedLock hold(lock_);
  FreeAll();
  NewHead();
  skip_head_ = true;
  read_ = stop_ = nullptr;
  pos_ = 0;
  queued_ = 0;
}

MPEGmark* MPEGchannel::NewMark(int distance) {
  ScopedLock hold(lock_);
  if (!current_ || current_->size == 0 || !read_) return nullptr;
  uint8_t* at = read_ + distance;
  // With 40 of 100 bytes read, distances from -40 to 59 are accepted.
  if (at < current_->data || at >= stop_) return nullptr;
  MPEGmark* mark = new (std::nothrow) MPEGmark{current_, at, stop_, pos_ + distance};
  if (!mark) return nullptr;
  current_->users++;
  return mark;
}

bool MPEGchannel::GotoMark(MPEGmark* mark) {
  if (!mark) return false;
  ScopedLock hold(lock_);
  if (current_ && current_->users > 0) current_->users--;
  current_ = mark->packet;
  // The mark keeps its own reference, so it can be revisited until DropMark.
  current_->users++;
  read_ = mark->read;
  stop_ = mark->stop;
  pos_ = mark->pos;
  // Packets behind the mark were counted out while reading; count them in.
  queued_ = 0;
  for (MPEGpacket* p = current_->next; p; p = p->next) queued_ += p->size;
  return true;
}

void MPEGchannel::DropMark(MPEGmark* mark) {
  if (!mark) return;
  {
    ScopedLock hold(lock_);
    if (mark->packet->users > 0) mark->packet->users--;
  }
  delete mark;
}

int MPEGchannel::pos() {
  ScopedLock hold(lock_);
  return pos_;
}

void MPEGchannel::AddPos(int bytes) {
  ScopedLock hold(lock_);
  pos_ += bytes;
}

void MPEGchannel::SetPos(int bytes) {
  ScopedLock hold(lock_);
  pos_ = bytes;
}

double MPEGchannel::time() {
  ScopedLock hold(lock_);
  return time_;
}

int MPEGchannel::time_pos() {
  ScopedLock hold(lock_);
  return time_pos_;
}

int MPEGchannel::queued() {
  ScopedLock hold(lock_);
  return queued_;
}

}  // namespace movara::detail
