#include "demux/mpeg_system.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/stream_tables.h"

namespace movara::detail {

namespace {

constexpr int kPackHeaderSize = 12;
constexpr int kScanBlock = 16384;
constexpr int kConstructorStrictPasses = 20;

uint32_t Code(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsPrefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

}  // namespace

namespace {

// The length of a tag block ("ID3", two version bytes, flags, a 28-bit
// size in four 7-bit bytes, the tag, and a footer when flag 0x10 says so)
// at p, or 0 when there is none.
int TagBlockLength(const uint8_t* p, int n) {
  if (n < 10 || p[0] != 'I' || p[1] != 'D' || p[2] != '3' || p[3] == 0xFF || p[4] == 0xFF) return 0;
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
  int size = (p[6] << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
  return 10 + size + ((p[5] & 0x10) ? 10 : 0);
}

// Distance from p to the next start code that begins a picture or slice
// (last byte below 0xB0), a group or a sequence header; n if there is none.
int NextChunkBoundary(const uint8_t* p, int n, int from) {
  for (int i = from; i + 3 < n; ++i) {
    if (IsPrefix(p + i)) {
      uint8_t c = p[i + 3];
      if (c <= CodeByte(kSliceLastCode) || c == CodeByte(kGroupCode) || c == CodeByte(kSequenceCode)) return i;
    }
  }
  return n;
}

}  // namespace

double DecodeTimeStamp(const uint8_t* p) {
  uint64_t value = (static_cast<uint64_t>((p[0] >> 1) & 7u) << 30) | (uint64_t{p[1]} << 22) |
                   (static_cast<uint64_t>(p[2] >> 1) << 15) | (uint64_t{p[3]} << 7) | (p[4] >> 1);
  return static_cast<double>(value) / 90000.0;
}

bool AudioFrameAt(const uint8_t* p, int n, AudioFrameFacts* facts, int free_size) {
  if (n < 4 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
  int bitrate_index = p[2] >> 4;
  int frequency_index = (p[2] >> 2) & 3;
  if (bitrate_index == 15 || frequency_index == 3 || (p[1] & 6) == 0) return false;
  int layer = 4 - ((p[1] >> 1) & 3);
  int padding = (p[2] >> 1) & 1;
  // A padding slot lengthens a frame at every sampling frequency.
  int slot_padding = layer == 1 ? 4 * padding : padding;
  int length = 0;
  if (bitrate_index == 0) {
    // Free format: the frame runs to the next header like it (same version,
    // layer, sampling frequency and free format). A header without one in
    // reach is taken only once the stream's frame length is known.
    if (free_size <= 0) {
      for (int i = 4 + 1 + slot_padding; i + 3 <= n; ++i) {
        if (p[i] == 0xFF && (p[i + 1] & 0xFE) == (p[1] & 0xFE) && (p[i + 2] & 0xFC) == (p[2] & 0xFC)) {
          free_size = i - slot_padding;
          break;
        }
      }
      if (free_size <= 0) return false;
    }
    length = free_size + slot_padding;
  }
  if (facts) {
    int lsf = (p[1] & 8) ? 0 : 1;
    int frequency = kAudioFrequencies[lsf * 3 + frequency_index];
    // Layer III frames at the lower frequencies hold half the samples;
    // layer II frames keep 1152 samples at every frequency.
    int shift = layer == 3 ? lsf : 0;
    facts->free_size = bitrate_index == 0 ? free_size : 0;
    if (bitrate_index == 0) {
      facts->length = length;
      facts->duration = (layer == 1 ? 384.0 : 1152.0 / (1 << shift)) / frequency;
      return true;
    }
    int kbit = kAudioBitrates[lsf][layer - 1][bitrate_index];
    if (layer == 1) {
      facts->length = 4 * (12000 * kbit / frequency + padding);
    } else {
      facts->length = 144000 * kbit / (frequency << shift) + padding;
    }
    facts->duration = facts->length * 8.0 / (kbit * 1000.0);
  }
  return true;
}

int ParsePacketHeader(const uint8_t* p, int n, double default_time, int* payload, uint8_t* id,
                      double* time) {
  if (n <= 4 || !IsPrefix(p)) return 0;
  uint32_t code = Code(p);
  bool known = code == kSystemHeaderCode || (code & kVideoPacketMask) == kVideoPacketCode ||
               (code & kAudioPacketMask) == kAudioPacketCode || code == kPaddingCode || code == kUserDataCode;
  if (!known || n <= 6) return 0;
  *id = p[3];
  int length = (p[4] << 8) | p[5];
  int pos = 6;
  if (code == kSystemHeaderCode) {
    // The rate bound follows the length; its first byte carries a marker bit
    // and any value above it, so it is not checked like a packet's fields.
    if (!(p[pos] & 0x80) || length < 1) return 0;
    *payload = length - 1;
    *time = default_time;
    return pos + 1;
  }
  if (code == kPaddingCode) {
    // Padding carries no header fields; its bytes (often 0xFF) must not be
    // taken for stuffing.
    *payload = length;
    *time = default_time;
    return pos;
  }
  while (p[pos] == 0xFF) {
    ++pos;
    --length;
    if (pos >= n) return 0;
  }
  if (p[pos] & 0x40) {  // buffer scale and size
    pos += 2;
    length -= 2;
    if (pos >= n) return 0;
  }
  if (p[pos] & 0x20) {
    if (pos + 5 > n) return 0;
    *time = DecodeTimeStamp(p + pos);
    if ((p[pos] & 0x30) == 0x30) {  // a decoding stamp follows the presentation stamp
      pos += 5;
      length -= 5;
      if (pos >= n) return 0;
    }
    pos += 4;
    length -= 4;
    if (pos >= n) return 0;
  } else if (p[pos] != 0x0F && p[pos] != 0x80) {
    return 0;
  } else {
    *time = default_time;
  }
  ++pos;
  if (pos >= n) return 0;
  if (length - 1 < 0) return 0;
  *payload = length - 1;
  return pos;
}

MPEGsystem::MPEGsystem(SDL_RWops* source) : source_(source) {
  buffer_ = new (std::nothrow) uint8_t[kBufferSize];
  parse_ = buffer_;
  request_ = SDL_CreateSemaphore(0);
  lock_ = SDL_CreateMutex();
  if (!buffer_ || !request_ || !lock_ || !AddChannel(NewChannel(kSystemStreamId))) {
    error_stream_ = true;
    ReportError("Out of memory");
    return;
  }
  SDL_mutexP(lock_);
  bool found = FindFirstHeader();
  SDL_mutexV(lock_);
  if (!found) {
    error_stream_ = true;
    ReportError("Could not find the beginning of MPEG data\n");
    return;
  }
  started_ = true;
  for (int pass = 0;; ++pass) {
    int ends = end_passes_;
    PostRequest();
    ServeRequests();
    bool video = MatchStream(kVideoStreamId, 0xF0) != 0;
    bool audio = MatchStream(kAudioStreamId, 0xF0) != 0;
    if (pass < kConstructorStrictPasses ? (video && audio) : (video || audio)) break;
    if (AtEnd() || end_passes_ != ends) break;
  }
  if (starts_at_group_ && Stream(0)->id() == kSystemStreamId && StreamCount() == 1) {
    ReportError("No sequence header in the video stream");
  }
}

MPEGsystem::~MPEGsystem() {
  Halt();
  if (request_) SDL_DestroySemaphore(request_);
  if (lock_) SDL_DestroyMutex(lock_);
  for (int i = 0, n = StreamCount(); i < n; ++i) delete Stream(i);
  delete[] buffer_;
}

MPEGchannel* MPEGsystem::NewChannel(uint8_t id) {
  MPEGchannel* c = new (std::nothrow) MPEGchannel(this, id);
  if (c && !c->valid()) {
    delete c;
    c = nullptr;
  }
  return c;
}

bool MPEGsystem::AddChannel(MPEGchannel* channel) {
  if (!channel) return false;
  int n = channel_count_.load(std::memory_order_relaxed);
  if (n >= kMaxChannels) {
    delete channel;
    return false;
  }
  // The slot is filled before the count shows it: readers on other threads
  // (and a caller walking the list while a read parses on) see whole
  // entries, and no entry ever moves.
  channels_[n].store(channel, std::memory_order_relaxed);
  channel_count_.store(n + 1, std::memory_order_release);
  return true;
}

MPEGchannel* MPEGsystem::FindStream(uint8_t id) {
  for (int i = 0, n = StreamCount(); i < n; ++i) {
    if (Stream(i)->id() == id) return Stream(i);
  }
  return nullptr;
}

uint8_t MPEGsystem::MatchStream(uint8_t id, uint8_t mask) {
  for (int i = 0, n = StreamCount(); i < n; ++i) {
    uint8_t c = Stream(i)->id();
    if ((c & mask) == (id & mask)) return c;
  }
  return 0;
}

int MPEGsystem::BytesConsumed() {
  int sum = 0;
  for (int i = 0, n = StreamCount(); i < n; ++i) sum += Stream(i)->pos();
  return sum;
}

void MPEGsystem::SkipSeconds(double seconds) {
  SDL_mutexP(lock_);
  if (system_clock_ > skip_target_) skip_target_ = system_clock_;
  skip_target_ += seconds;
  SDL_mutexV(lock_);
}

void MPEGsystem::Consume(int bytes) {
  if (bytes > Remaining()) bytes = Remaining();
  if (bytes <= 0) return;
  parse_ += bytes;
  Stream(0)->AddPos(bytes);
}

void MPEGsystem::Refill() { RefillBuffer(false); }

void MPEGsystem::RefillBuffer(bool force) {
  SDL_mutexP(lock_);
  int remaining = Remaining();
  if (remaining >= kRefillBelow && !force) {
    SDL_mutexV(lock_);
    return;
  }
  if (remaining < 0) {
    error_stream_ = true;
    SDL_mutexV(lock_);
    return;
  }
  std::memmove(buffer_, parse_, remaining);
  int want = (kBufferSize - remaining) / kReadUnit * kReadUnit;
  int got = 0;
  while (got < want) {
    int n = SDL_RWread(source_, buffer_ + remaining + got, 1, want - got);
    if (n < 0) {
      std::perror("Read");
      error_stream_ = true;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  parse_ = buffer_;
  valid_ = remaining + got;
  ++refills_;
  bytes_read_ += got;
  if (valid_ == 0) end_of_stream_ = true;
  SDL_mutexV(lock_);
}

bool MPEGsystem::LooksLikeSystem(const uint8_t* p, int n) const {
  int i = 0;
  while (n - i >= kPackHeaderSize && Code(p + i) == kPackCode) i += kPackHeaderSize;
  if (i == n) return i > 0;
  int payload;
  uint8_t id;
  double time;
  return ParsePacketHeader(p + i, n - i, 0, &payload, &id, &time) != 0;
}

bool MPEGsystem::FindHeader(Kind kind) {
  Refill();
  if (AtEnd()) return false;
  for (;;) {
    int n = Remaining();
    if (n <= 0) return false;
    const uint8_t* p = parse_;
    bool found = false;
    switch (kind) {
      case Kind::kFirst:
        if (int tag = TagBlockLength(p, n); tag > 0) {
          // A tag block before the first audio frame is dropped whole: byte
          // pairs inside it could pass for frame headers.
          while (tag > 0) {
            int k = std::min(tag, Remaining());
            if (k <= 0) break;
            Consume(k);
            tag -= k;
            Refill();
          }
          if (AtEnd() || Remaining() <= 0) return false;
          continue;
        }
        // A video stream cut at a group of pictures is video too: left to
        // the scan, its data would sooner or later look like an audio frame
        // header. Its pictures wait for a sequence header.
        found = AudioFrameAt(p, n, nullptr) || LooksLikeSystem(p, n) ||
                (n >= 4 && (Code(p) == kSequenceCode || Code(p) == kGroupCode));
        if (found && n >= 4 && Code(p) == kGroupCode) starts_at_group_ = true;
        break;
      case Kind::kSystem: found = LooksLikeSystem(p, n); break;
      case Kind::kAudio: found = AudioFrameAt(p, n, nullptr, free_format_size_); break;
      // A group or a sequence header: streams without groups still resume.
      case Kind::kVideo: found = n >= 4 && (Code(p) == kGroupCode || Code(p) == kSequenceCode); break;
    }
    if (found) return true;
    Consume(1);
    Refill();
    if (AtEnd()) return false;
  }
}

bool MPEGsystem::FindFirstHeader() { return FindHeader(Kind::kFirst); }

bool MPEGsystem::FindNextHeader() {
  switch (Stream(0)->id()) {
    case kAudioStreamId: return FindHeader(Kind::kAudio);
    case kVideoStreamId: return FindHeader(Kind::kVideo);
    default: return FindHeader(Kind::kSystem);
  }
}

uint8_t MPEGsystem::ParseNextPacket() {
  SDL_mutexP(lock_);
  uint8_t result = ParseLocked();
  SDL_mutexV(lock_);
  return result;
}

uint8_t MPEGsystem::ParseLocked() {
  Refill();
  if (AtEnd()) {
    PostRequest();
    return 0;
  }
  // Stand on the 00 00 01 of the next start code when only zeros lead to it.
  {
    const uint8_t* end = buffer_ + valid_;
    const uint8_t* q = parse_;
    while (q < end && *q == 0) {
      if (end - q >= 3 && q[1] == 0 && q[2] == 1) break;
      ++q;
    }
    if (q < end && end - q >= 3 && IsPrefix(q)) Consume(static_cast<int>(q - parse_));
  }
  int n = Remaining();
  if (n > kPackHeaderSize && Code(parse_) == kPackCode) {
    system_clock_ = DecodeTimeStamp(parse_ + 4);
    Consume(kPackHeaderSize);
    n = Remaining();
  }

  uint8_t id = 0;
  int size = 0;
  int header = ParsePacketHeader(parse_, n, system_clock_, &size, &id, &packet_time_);
  MPEGchannel* pseudo = Stream(0);
  if (header > 0) {
    Consume(header);
  } else if (n >= 4 && (Code(parse_) == kIsoEndCode || Code(parse_) == kSequenceEndCode)) {
    id = MatchStream(kVideoStreamId, 0xF0);
    size = 4;
  } else {
    id = pseudo->id();
    if (StreamCount() > 1) {
      // Garbage inside a system stream: resynchronise.
      Consume(1);
      FindNextHeader();
      PostRequest();
      return 0;
    }
    const uint8_t* p = parse_;
    int scan = 0;
    bool audio = false;
    while (n - scan >= 13 && Code(p + scan) == kSequenceCode) {
      pseudo->set_id(kVideoStreamId);
      id = kVideoStreamId;
      frame_duration_ = 1.0 / PictureRate(p[scan + 7] & 15);
      scan += 12;
    }
    while (n - scan >= 8 && Code(p + scan) == kGroupCode) scan += 8;
    while (n - scan >= 12 && Code(p + scan) == kPictureCode) {
      scan += 12;
      packet_time_ += frame_duration_;
    }
    while (n - scan >= 4 && IsPrefix(p + scan) && p[scan + 3] > 0 && p[scan + 3] < 0xB0) scan += 4;
    AudioFrameFacts facts;
    if (AudioFrameAt(p + scan, n - scan, &facts, free_format_size_)) {
      if (facts.free_size > 0) free_format_size_ = facts.free_size;
      pseudo->set_id(kAudioStreamId);
      id = kAudioStreamId;
      frame_duration_ = facts.duration;
      packet_time_ += frame_duration_;
      size = scan + facts.length;
      audio = true;
    }
    if (!audio) size = NextChunkBoundary(p, n, scan > 0 ? scan : 1);
    if (id == kSystemStreamId) id = 0;
  }

  if (!AtEnd()) {
    if (system_clock_ < skip_target_) {
      Consume(size);
      int now = static_cast<int>(system_clock_);
      if ((now % 60) % 5 == 0) {
        int target = static_cast<int>(skip_target_);
        std::fprintf(stderr, "Skiping to %02d:%02d (%02d:%02d)\r", target / 60, target % 60, now / 60,
                     now % 60);
      }
    } else if (id == kSystemStreamId) {
      Consume(5);
      while (Remaining() >= 3 && (*parse_ & 0x80)) {
        if (!FindStream(*parse_)) AddChannel(NewChannel(*parse_));
        Consume(3);
      }
      if (MatchStream(kVideoStreamId, 0xF0) == 0 && Remaining() > 3 && parse_[3] == CodeByte(kSequenceCode)) {
        AddChannel(NewChannel(kVideoStreamId));
      }
      PostRequest();
      return kSystemStreamId;
    } else if (id != 0) {
      MPEGchannel* channel = FindStream(id);
      if (!channel && ((id & 0xF0) == 0xE0 || (id & 0xF0) == 0xC0)) {
        if (AddChannel(NewChannel(id))) channel = FindStream(id);
      }
      if (!channel) {
        Consume(size);
        PostRequest();
        return id;
      }
      // A payload that only runs past what is buffered so far gets the rest
      // of the buffer first; only one larger than the buffer ends the stream.
      if (size > Remaining() && size <= kBufferSize - kReadUnit) RefillBuffer(true);
      if (size > Remaining()) {
        channel->Insert(nullptr, 0, packet_time_);
        error_stream_ = true;
        parse_ = buffer_ + valid_;
      } else if (size > 0) {
        channel->Insert(parse_, size, packet_time_);
        parse_ += size;
      }
      return id;
    } else {
      Consume(size);
    }
  }
  PostRequest();
  return 0;
}

bool MPEGsystem::SeekSource(int offset, int whence, int* result) {
  errno = 0;
  int r = SDL_RWseek(source_, offset, whence);
  if (r < 0) {
    if (errno != ESPIPE) {
      error_stream_ = true;
      ReportError("%s", std::strerror(errno ? errno : EIO));
    }
    return false;
  }
  if (result) *result = r;
  return true;
}

bool MPEGsystem::EndOfStream(bool* rewound) {
  *rewound = false;
  ++end_passes_;
  for (int i = 0, n = StreamCount(); i < n; ++i) Stream(i)->InsertEnd();
  errno = 0;
  if (SDL_RWseek(source_, 0, RW_SEEK_SET) < 0) {
    if (errno == ESPIPE) return true;
    error_stream_ = true;
    ReportError("%s", std::strerror(errno ? errno : EIO));
    return false;
  }
  parse_ = buffer_;
  valid_ = 0;
  bytes_read_ = 0;
  refills_ = 0;
  end_of_stream_ = false;
  error_stream_ = false;
  if (!FindFirstHeader()) {
    error_stream_ = true;
    ReportError("Could not find the beginning of MPEG data\n");
    return false;
  }
  *rewound = true;
  return true;
}

bool MPEGsystem::ServeRequests() {
  SDL_mutexP(lock_);
  while (SDL_SemValue(request_) != 0) {
    if (AtEnd()) {
      // Every channel now holds its end marker: the waiting reader has its
      // answer. Parsing on from byte 0 waits for the next request.
      bool rewound;
      EndOfStream(&rewound);
      SDL_SemTryWait(request_);
      break;
    }
    if (SDL_SemTryWait(request_) != 0) break;
    ParseLocked();
  }
  bool ok = !error_stream_;
  SDL_mutexV(lock_);
  return ok;
}

void MPEGsystem::Halt() {
  if (started_) {
    started_ = false;
    for (int i = 0, n = StreamCount(); i < n; ++i) Stream(i)->Reset();
  }
}

bool MPEGsystem::Begin() {
  if (!started_) {
    SDL_mutexP(lock_);
    if (!FindNextHeader() && !AtEnd()) {
      error_stream_ = true;
      ReportError("Could not find the beginning of MPEG data\n");
    }
    SDL_mutexV(lock_);
    started_ = true;
  }
  return true;
}

bool MPEGsystem::SeekBytes(int position) {
  if (!source_ || !buffer_ || StreamCount() == 0) return false;
  Halt();
  SDL_mutexP(lock_);
  errno = 0;
  if (SDL_RWseek(source_, position, RW_SEEK_SET) < 0) {
    if (errno != ESPIPE) {
      error_stream_ = true;
      ReportError("%s", std::strerror(errno ? errno : EIO));
    }
    // A source that cannot seek stays where it is, and so does everything.
    SDL_mutexV(lock_);
    started_ = true;
    return false;
  }
  bytes_read_ = position;
  parse_ = buffer_;
  valid_ = 0;
  system_clock_ = 0;
  skip_target_ = -1;
  refills_ = 0;
  end_of_stream_ = false;
  error_stream_ = false;
  for (int i = 0, n = StreamCount(); i < n; ++i) Stream(i)->Reset();
  Stream(0)->SetPos(position);
  SDL_mutexV(lock_);
  return Begin();
}

int MPEGsystem::SizeInBytes() {
  if (!source_) return 0;
  SDL_mutexP(lock_);
  int size = 0, current = 0;
  if (SeekSource(0, RW_SEEK_CUR, &current) && SeekSource(0, RW_SEEK_END, &size)) {
    if (!SeekSource(current, RW_SEEK_SET, nullptr)) size = 0;
  } else {
    size = 0;
  }
  SDL_mutexV(lock_);
  return size;
}

int MPEGsystem::ReadBlock(uint8_t* dst, int size) {
  int got = 0;
  while (got < size) {
    int n = SDL_RWread(source_, dst + got, 1, size - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

bool MPEGsystem::FirstAudioFrame(AudioFrameFacts* facts) {
  uint8_t* block = new (std::nothrow) uint8_t[kScanBlock + 3];
  if (!block) return false;
  bool found = false;
  int carried = 0;  // the last 3 bytes of the previous block, so no header is split
  if (SeekSource(0, RW_SEEK_SET, nullptr)) {
    for (;;) {
      int n = ReadBlock(block + carried, kScanBlock);
      if (n <= 0) break;
      int total = carried + n;
      for (int i = 0; i + 4 <= total; ++i) {
        if (AudioFrameAt(block + i, total - i, facts)) {
          found = true;
          break;
        }
      }
      if (found || total < 3) break;
      std::memmove(block, block + total - 3, 3);
      carried = 3;
    }
  }
  delete[] block;
  return found;
}

double MPEGsystem::DurationSeconds() {
  if (!source_ || StreamCount() == 0) return 0;
  SDL_mutexP(lock_);
  double duration = 0;
  int current = 0;
  if (!SeekSource(0, RW_SEEK_CUR, &current)) {
    SDL_mutexV(lock_);
    return 0;
  }
  uint8_t id = Stream(0)->id();
  int size = 0;
  if (SeekSource(0, RW_SEEK_END, &size)) {
    if (id == kAudioStreamId) {
      AudioFrameFacts facts;
      if (FirstAudioFrame(&facts) && facts.length > 0) {
        duration = facts.duration * size / facts.length;
      }
    } else {
      constexpr int kOverlap = 16;  // so that no header straddles two blocks unseen
      uint8_t* block = new (std::nothrow) uint8_t[kScanBlock + kOverlap];
      bool found = false;
      for (int end = size; block && end > 0 && !found;) {
        int start = end > kScanBlock ? end - kScanBlock : 0;
        int length = (end - start) + ((size - end) < kOverlap ? (size - end) : kOverlap);
        if (!SeekSource(start, RW_SEEK_SET, nullptr)) break;
        int n = ReadBlock(block, length);
        for (int i = n - 4; i >= 0; --i) {
          if (!IsPrefix(block + i)) continue;
          if (id == kSystemStreamId && block[i + 3] == CodeByte(kPackCode) && i + 9 <= n) {
            duration = DecodeTimeStamp(block + i + 4);
            found = true;
            break;
          }
          if (id == kVideoStreamId && block[i + 3] == CodeByte(kGroupCode) && i + 8 <= n) {
            const uint8_t* t = block + i + 4;
            int hours = (t[0] >> 2) & 0x1F;
            int minutes = ((t[0] & 3) << 4) | (t[1] >> 4);
            int seconds = ((t[1] & 7) << 3) | (t[2] >> 5);
            duration = hours * 3600.0 + minutes * 60.0 + seconds;
            found = true;
            break;
          }
        }
        end = start;
      }
      delete[] block;
    }
  }
  SeekSource(current, RW_SEEK_SET, nullptr);
  SDL_mutexV(lock_);
  return duration;
}

double MPEGsystem::AudioTimeAt(int position) {
  if (position < 0 || StreamCount() == 0 || Stream(0)->id() != kAudioStreamId) return -1;
  // Byte 0 is the start of the movie, time 0.
  if (position == 0) return 0;
  SDL_mutexP(lock_);
  double t = -1;
  int current = 0;
  if (SeekSource(0, RW_SEEK_CUR, &current)) {
    AudioFrameFacts facts;
    if (FirstAudioFrame(&facts) && facts.length > 0) t = facts.duration * position / facts.length;
    SeekSource(current, RW_SEEK_SET, nullptr);
  }
  SDL_mutexV(lock_);
  return t;
}

}  // namespace movara::detail
