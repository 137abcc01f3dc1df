// One elementary stream of a movie: a locked queue of packets with a byte
// reader on top. Decoders pull bytes as one continuous stream; the time stamp
// of the packet being read travels with the data.
//
// Reading interface for the decoders (audio and video):
//   NextPacket(take_time)  move to the next packet (false at the end)
//   Read(buf, n, short)    copy up to n bytes, crossing packets
//   ReadByte()             one byte, -1 at the end
//   AtEnd()                the current packet is the empty end marker
//   PacketTime()/time()    stamp of the current packet / of the last taken
//   pos()                  bytes consumed since the last reset
//   NewMark/GotoMark/DropMark  save and restore a read position
// A reader that runs dry parses packets itself through its system (there is
// no reader thread); it never holds the channel lock while doing so.
#ifndef MOVARA_DEMUX_MPEG_CHANNEL_H
#define MOVARA_DEMUX_MPEG_CHANNEL_H

#include <atomic>
#include <cstdint>

#include "SDL.h"

namespace movara::detail {

class MPEGsystem;

// One queued packet, a node of a doubly linked list. A packet with users is
// never freed; size 0 marks the end of the stream (and the empty list head).
struct MPEGpacket {
  double time = -1;  // seconds; -1 = none
  MPEGpacket* next = nullptr;
  MPEGpacket* prev = nullptr;
  int users = 0;
  uint8_t* data = nullptr;  // owned copy of the payload
  int size = 0;
};

// A saved read position; holds one user reference on its packet.
struct MPEGmark {
  MPEGpacket* packet;
  uint8_t* read;
  uint8_t* stop;
  int pos;
};

class MPEGchannel {
 public:
  static constexpr int kReadAhead = 0x40000;  // queued bytes that stop read-ahead

  MPEGchannel(MPEGsystem* system, uint8_t id);
  ~MPEGchannel();
  MPEGchannel(const MPEGchannel&) = delete;
  MPEGchannel& operator=(const MPEGchannel&) = delete;

  bool valid() const { return lock_ != nullptr && head_ != nullptr; }

  bool NextPacket(bool take_time);
  int Read(uint8_t* buffer, int length, bool short_read);
  int ReadByte();
  bool AtEnd();
  double PacketTime();
  void Enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }

  // Called by the system with its own lock held.
  void Insert(const uint8_t* data, int size, double time);
  // The end marker goes in whether or not the channel is enabled, so that a
  // reader of a disabled channel still sees the end instead of waiting.
  void InsertEnd();
  void Reset();
  void Collect();

  MPEGmark* NewMark(int distance);
  bool GotoMark(MPEGmark* mark);
  void DropMark(MPEGmark* mark);

  uint8_t id() const { return id_; }
  void set_id(uint8_t id) { id_ = id; }
  int pos();
  void AddPos(int bytes);  // the system's own accounting (pseudo-stream)
  void SetPos(int bytes);
  double time();
  int time_pos();
  int queued();

 private:
  bool WaitForPacket();  // lock held on entry and exit; false = no packet
  void Append(const uint8_t* data, int size, double time);
  void FreeAll();
  bool NewHead();

  int pos_ = 0;
  std::atomic<uint8_t> id_;
  uint8_t* read_ = nullptr;
  uint8_t* stop_ = nullptr;
  int queued_ = 0;
  MPEGsystem* system_;
  MPEGpacket* current_ = nullptr;
  MPEGpacket* head_ = nullptr;
  MPEGpacket* tail_ = nullptr;
  bool skip_head_ = true;
  std::atomic<bool> enabled_{true};
  SDL_mutex* lock_;
  int time_pos_ = 0;
  double time_ = -1;
};

}  // namespace movara::detail

#endif  // MOVARA_DEMUX_MPEG_CHANNEL_H
