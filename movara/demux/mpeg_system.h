// The demultiplexer: turns the bytes of one SDL data source into packet
// queues, one per elementary stream. It recognises system streams (packs and
// packets), raw video streams (starting with a sequence header) and raw audio
// streams (starting with a frame header) by looking at the data.
//
// There is no reader thread: a channel that runs dry posts a request and the
// reading thread parses packets itself (ServeRequests), one packet at a time
// under the system lock. Lock order: the system lock before channel mutexes,
// never after.
#ifndef MOVARA_DEMUX_MPEG_SYSTEM_H
#define MOVARA_DEMUX_MPEG_SYSTEM_H

#include <atomic>
#include <cstdint>

#include "SDL.h"
#include "base/mpeg_error.h"
#include "base/start_codes.h"
#include "demux/mpeg_channel.h"

namespace movara::detail {

// Time stamp (pack SCR, packet PTS) of the 5 bytes at p, in seconds.
double DecodeTimeStamp(const uint8_t* p);

// Facts of the audio frame header at p, with n bytes there, or false when
// there is none. A free-format header (bit-rate index 0) needs the next
// header like it within the n bytes, unless `free_size` (its frame length
// without padding, from an earlier frame) is known.
struct AudioFrameFacts {
  int length;       // bytes, header included
  double duration;  // seconds
  int free_size;    // a free-format frame's length without its padding slot; 0 otherwise
};
bool AudioFrameAt(const uint8_t* p, int n, AudioFrameFacts* facts, int free_size = 0);

// Parses a packet header at p with n bytes available. Returns the header
// length (0 when it is not a packet) and the payload size, id and time.
int ParsePacketHeader(const uint8_t* p, int n, double default_time, int* payload, uint8_t* id,
                      double* time);

class MPEGsystem : public MPEGerror {
 public:
  static constexpr int kBufferSize = 16384;
  static constexpr int kRefillBelow = 8192;
  static constexpr int kReadUnit = 4096;

  explicit MPEGsystem(SDL_RWops* source);
  virtual ~MPEGsystem();
  MPEGsystem(const MPEGsystem&) = delete;
  MPEGsystem& operator=(const MPEGsystem&) = delete;

  virtual bool Begin();
  virtual bool SeekBytes(int position);
  virtual int SizeInBytes();
  virtual double DurationSeconds();
  virtual double AudioTimeAt(int position);

  void Halt();
  void PostRequest() { SDL_SemPost(request_); }
  bool ServeRequests();
  bool AtEnd() const { return end_of_stream_ || error_stream_; }
  // The channels in the order they were found; entry 0 is the
  // pseudo-stream. Channels are only ever added (by whichever thread
  // parses), never moved or removed before the system dies.
  int StreamCount() const { return channel_count_.load(std::memory_order_acquire); }
  MPEGchannel* Stream(int i) const { return channels_[i].load(std::memory_order_relaxed); }
  MPEGchannel* FindStream(uint8_t id);
  uint8_t MatchStream(uint8_t id, uint8_t mask);
  void SkipSeconds(double seconds);
  // The byte counters of all channels, the pseudo-stream included.
  int BytesConsumed();
  double system_clock() const { return system_clock_; }

 protected:
  virtual bool FindFirstHeader();
  virtual bool FindNextHeader();
  virtual uint8_t ParseNextPacket();
  virtual void Refill();

 private:
  enum class Kind { kFirst, kSystem, kAudio, kVideo };
  bool FindHeader(Kind kind);
  uint8_t ParseLocked();  // ParseNextPacket with the lock held
  void RefillBuffer(bool force);  // force: even with enough bytes left
  bool LooksLikeSystem(const uint8_t* p, int n) const;
  bool AddChannel(MPEGchannel* channel);
  MPEGchannel* NewChannel(uint8_t id);
  // End of the data: end markers into every channel, back to byte 0.
  // Returns false when rewinding failed; *rewound tells whether it did.
  bool EndOfStream(bool* rewound);
  bool SeekSource(int offset, int whence, int* result);
  int Remaining() const { return valid_ - static_cast<int>(parse_ - buffer_); }
  void Consume(int bytes);  // parse pointer and pseudo-stream counter
  // Reads a block at the source position; the position is restored by callers.
  int ReadBlock(uint8_t* dst, int size);
  bool FirstAudioFrame(AudioFrameFacts* facts);

  SDL_RWops* source_;
  std::atomic<bool> started_{false};
  // The pseudo-stream and one channel for each other stream id at most.
  static constexpr int kMaxChannels = 256;
  std::atomic<MPEGchannel*> channels_[kMaxChannels] = {};
  std::atomic<int> channel_count_{0};
  uint8_t* buffer_ = nullptr;
  uint8_t* parse_ = nullptr;
  int valid_ = 0;
  int bytes_read_ = 0;
  int refills_ = 0;
  SDL_sem* request_ = nullptr;
  SDL_mutex* lock_ = nullptr;
  std::atomic<bool> end_of_stream_{false};
  std::atomic<bool> error_stream_{false};
  double frame_duration_ = 0;
  int free_format_size_ = 0;  // a raw free-format stream's frame length, once found
  double packet_time_ = 0;
  double system_clock_ = 0;
  double skip_target_ = -1;
  int end_passes_ = 0;  // end-of-stream steps run so far
  bool starts_at_group_ = false;  // the data began with a group of pictures
};

}  // namespace movara::detail

#endif  // MOVARA_DEMUX_MPEG_SYSTEM_H
