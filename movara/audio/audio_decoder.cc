#include "audio/audio_decoder.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "audio/mix.h"
#include "audio/mpeg_ring.h"
#include "base/cpu.h"
#include "base/scoped_lock.h"
#include "base/stream_tables.h"

namespace movara::detail {

namespace {

// A deep ring handed over in large batches: where the decode thread and the
// mixer share one core, every hand-over costs two context switches, and a
// decoder that wakes only when three quarters of the ring are free pays them
// once per 24 frames instead of once per frame. 32 cells of the largest
// frame are 295 KB; the clock counts what was mixed, so depth adds no delay.
constexpr int kRingCells = 32;
constexpr int kRingBatch = 24;

void AudioCallback(void* udata, Uint8* stream, int len) { static_cast<MPEGaudio*>(udata)->PlayAudio(stream, len); }

// The decode thread feeds the device; it runs at the highest priority the
// system grants, and at its default where raising it is not permitted.
void RaiseThreadPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_RR);
  if (param.sched_priority < 0) return;
  pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

}  // namespace

MPEGaudio::MPEGaudio(MPEGchannel* channel, bool sdl_audio)
    : sdl_audio_(sdl_audio), channel_(channel), layer3_(CpuFlags()) {
  mix_lock_ = SDL_CreateMutex();
  InitSynthesisDsp(&dsp_, CpuFlags());
  InitMixDsp(&mix_, CpuFlags());
  if (!mix_lock_ || !channel_) {
    ReportError("Out of memory");
    return;
  }
  Rewind();
  ResyncClock(0);
  // Decoding starts with the first frame: the header is read here only to
  // learn the format, and the channel goes back to where it stood.
  MPEGmark* mark = channel_->NewMark(0);
  if (ReadFrameHeader()) {
    stereo_ = inputstereo_;
    forcetomono_ = forcetostereo_ = false;
    outputstereo_ = inputstereo_;
    samplesperframe_ = (layer_ == 1 ? 384 : (layer_ == 3 && version_ == 1) ? 576 : 1152) * (outputstereo_ ? 2 : 1);
    rate_in_s_ = 2.0 * (outputstereo_ ? 2 : 1) * last_frequency_;
    if (sdl_audio_) {
      SDL_AudioSpec wanted, actual;
      WantedSpec(&wanted);
      if (SDL_OpenAudio(&wanted, &actual) == 0) {
        device_open_ = true;
        ActualSpec(&actual);
        valid_ = true;
      } else {
        ReportError("%s", SDL_GetError());
      }
      SDL_PauseAudio(0);
    } else {
      valid_ = true;
    }
  }
  if (mark) {
    channel_->GotoMark(mark);
    channel_->DropMark(mark);
  }
  volume_ = 128;
}

MPEGaudio::~MPEGaudio() {
  if (mix_lock_) StopDecoding();
  Stop();
  // Only the device this decoder opened: closing another player's would
  // silence it.
  if (device_open_) SDL_CloseAudio();
  if (mix_lock_) SDL_DestroyMutex(mix_lock_);
}

// ---- actions ----

void MPEGaudio::Play() {
  paused_ = false;
  if (!valid_) return;
  StartDecoding();
  playing_ = true;
}

void MPEGaudio::Stop() {
  if (valid_) {
    if (device_open_) {
      // The callback is not inside PlayAudio while the lock is held.
      SDL_LockAudio();
      playing_ = false;
      SDL_UnlockAudio();
    } else {
      playing_ = false;
    }
  }
  paused_ = false;
}

void MPEGaudio::Rewind() {
  Stop();
  StopDecoding();
  ScopedLock hold(mix_lock_);
  rawdatawriteoffset_ = 0;
  rawdata_ = nullptr;
  decodedframe_ = 0;
  currentframe_ = 0;
  mixcount_ = 0;
  ResetSynthesis();
}

void MPEGaudio::ResyncClock(double seconds) {
  clock_.Resync(seconds);
  play_time_ = seconds;
  ScopedLock hold(mix_lock_);
  for (double& t : timestamp_) t = -1;
}

void MPEGaudio::Skip(float seconds) {
  // Decoding resumes only if it ran: a skip before playing starts no thread
  // (which would then race with the caller's device set-up).
  bool was_decoding = decode_thread_ != nullptr && thread_running_;
  StopDecoding();
  while (seconds > 0 && last_frequency_ > 0) {
    seconds -= static_cast<float>(samplesperframe_) / (static_cast<float>(last_frequency_) * (inputstereo_ ? 2 : 1));
    if (!ReadFrameHeader()) break;
  }
  // The skipped frames' main data never reached the reservoir.
  layer3_.Reset();
  if (was_decoding) StartDecoding();
}

int MPEGaudio::Status() {
  if (!valid_) return -1;
  if (channel_->AtEnd() && currentframe_ >= decodedframe_) return 0;
  return playing_ ? 1 : 0;
}

double MPEGaudio::Clock() { return clock_.Now(); }

bool MPEGaudio::DescribeAudio(MPEG_AudioInfo* info) {
  info->mpegversion = described_version_;
  info->mode = described_mode_;
  info->frequency = last_frequency_;
  info->layer = described_layer_;
  info->bitrate = described_bitrate_;
  info->current_frame = currentframe_;
  return true;
}

void MPEGaudio::SetVolume(int volume) {
  if (volume >= 0 && volume <= 100) volume_ = volume * 128 / 100;
}

bool MPEGaudio::WantedSpec(SDL_AudioSpec* wanted) {
  wanted->freq = last_frequency_;
  wanted->format = AUDIO_S16LSB;
  wanted->channels = outputstereo_ ? 2 : 1;
  wanted->samples = 4096;
  wanted->callback = AudioCallback;
  wanted->userdata = this;
  return true;
}

void MPEGaudio::ActualSpec(const SDL_AudioSpec* actual) {
  if (actual->channels == 1 && outputstereo_) {
    forcetomono_ = true;
  } else if (actual->channels == 2 && !outputstereo_) {
    forcetostereo_ = true;
    samplesperframe_ *= 2;
  }
  if (actual->freq / 100 == last_frequency_ / 200) downfrequency_ = true;
  if (actual->format != AUDIO_S16LSB) {
    if (actual->format == AUDIO_S16MSB) {
      swapendianflag_ = true;
    } else {
      std::fprintf(stderr, "Warning: incorrect audio format\n");
    }
  }
  rate_in_s_ = static_cast<double>((actual->format >> 3) & 31) * actual->channels * actual->freq;
  stereo_ = actual->channels > 1;
}

// ---- decoding ----

void MPEGaudio::StartDecoding() {
  decoding_ = true;
  if (!ring_) {
    // Cells hold the largest frame any layer makes, so that a stream whose
    // layer or channel count changes never overruns one.
    MPEG_ring* ring = new (std::nothrow) MPEG_ring(kMaxFrameSamples * 2, kRingCells, kRingBatch);
    if (ring && !ring->active()) {
      delete ring;
      ring = nullptr;
    }
    ScopedLock hold(mix_lock_);
    ring_ = ring;
  }
  if (decode_thread_ && !thread_running_) {
    SDL_WaitThread(decode_thread_, nullptr);
    decode_thread_ = nullptr;
  }
  if (!decode_thread_ && ring_) {
    force_exit_ = false;
    thread_running_ = true;
    decode_thread_ = SDL_CreateThread(DecodeThread, this);
    if (!decode_thread_) thread_running_ = false;
  }
}

void MPEGaudio::StopDecoding() {
  decoding_ = false;
  if (decode_thread_) {
    force_exit_ = true;
    if (ring_) ring_->ReleaseThreads();
    SDL_WaitThread(decode_thread_, nullptr);
    decode_thread_ = nullptr;
  }
  if (ring_) ring_->ReleaseThreads();
  // The mixer leaves PlayAudio once the ring is released; the ring goes only
  // after that.
  ScopedLock hold(mix_lock_);
  delete ring_;
  ring_ = nullptr;
}

int MPEGaudio::DecodeThread(void* data) {
  static_cast<MPEGaudio*>(data)->RunDecoder();
  return 0;
}

void MPEGaudio::RunDecoder() {
  RaiseThreadPriority();
  while (decoding_ && !channel_->AtEnd() && !force_exit_) {
    uint8_t* cell = ring_->NextWriteBuffer();
    if (!cell) continue;
    rawdata_ = reinterpret_cast<int16_t*>(cell);
    rawdatawriteoffset_ = 0;
    double time = -1;
    while (rawdatawriteoffset_ == 0) {
      time = -1;
      if (!ReadFrameHeader()) break;
      double t = channel_->time();
      if (t != -1 && channel_->time_pos() <= frame_start_) time = t;
      DecodeLoadedFrame(rawdata_, ring_->size() / 2);
    }
    // An empty cell (no frame found) tells a waiting mixer to stop asking.
    ring_->WriteDone(rawdatawriteoffset_ * 2, time);
  }
  decoding_ = false;
  // A mixer may have gone to wait for the frame that never came: wake it
  // with an empty cell if one is free (a full ring keeps it busy anyway).
  if (uint8_t* cell = ring_->TryNextWriteBuffer()) {
    (void)cell;
    ring_->WriteDone(0, -1);
  }
  thread_running_ = false;
}

int MPEGaudio::DecodeFrame(int16_t* out) {
  if (!ReadFrameHeader()) return channel_->AtEnd() ? -1 : 0;
  rawdatawriteoffset_ = 0;
  if (!DecodeLoadedFrame(out, kMaxFrameSamples)) return 0;
  int n = rawdatawriteoffset_;
  rawdatawriteoffset_ = 0;
  return n;
}

bool MPEGaudio::DecodeLoadedFrame(int16_t* out, int capacity) {
  FrameLayout layout{version_, mode_, stereobound_, subbandnumber_, tableindex_, inputstereo_, outputstereo_};
  BitReader bits(frame_, frame_bytes_);
  if (protection_ == 0) bits.Skip(16);  // the check word is not verified
  int steps = 0;
  if (layer_ == 1) {
    steps = DecodeLayerISamples(layout, &bits, &subbands_);
  } else if (layer_ == 2) {
    steps = DecodeLayerIISamples(layout, &bits, &subbands_);
  } else if (layer_ == 3) {
    const int check = protection_ == 0 ? 2 : 0;
    Layer3Layout layout3{version_, mode_, extendedmode_, frequency_index_, inputstereo_, outputstereo_};
    steps = layer3_.Decode(layout3, frame_ + check, frame_bytes_ - check, &subbands_);
  }
  if (steps == 0) return false;
  int per_step = (downfrequency_ ? 16 : 32) * (outputstereo_ ? 2 : 1);
  int n = steps * per_step;
  int total = forcetostereo_ ? 2 * n : n;
  if (rawdatawriteoffset_ + total > capacity) return false;
  int16_t* at = out + rawdatawriteoffset_;
  SynthesizeFrame(dsp_, history_, outputstereo_ ? 2 : 1, subbands_, steps, at, downfrequency_);
  if (swapendianflag_) {
    for (int i = 0; i < n; ++i) {
      uint16_t v = static_cast<uint16_t>(at[i]);
      at[i] = static_cast<int16_t>((v >> 8) | (v << 8));
    }
  }
  if (forcetostereo_) {
    for (int i = n - 1; i >= 0; --i) at[2 * i] = at[2 * i + 1] = at[i];
  }
  rawdatawriteoffset_ += total;
  decodedframe_++;
  return true;
}

void MPEGaudio::ResetSynthesis() {
  std::memset(history_, 0, sizeof history_);
  layer3_.Reset();
}

// ---- frame headers ----

bool MPEGaudio::ReadFrameHeader() {
  for (;;) {
    int c;
    for (;;) {
      c = channel_->ReadByte();
      if (c < 0) return false;
      if (c != 0xFF) continue;
      c = channel_->ReadByte();
      if (c < 0) return false;
      if ((c & 0xF0) == 0xF0) break;
    }
    header_b1_ = c;
    protection_ = c & 1;
    layer_ = 4 - ((c >> 1) & 3);
    version_ = (c & 8) ? 0 : 1;
    if (layer_ == 4) return false;  // reserved layer code
    c = channel_->ReadByte();
    if (c < 0) return false;
    header_b2_ = c;
    padding_ = (c >> 1) & 1;
    int frequency_index = (c >> 2) & 3;
    if (frequency_index == 3) return false;
    frequency_index_ = frequency_index;
    bitrateindex_ = c >> 4;
    if (bitrateindex_ == 15) return false;
    c = channel_->ReadByte();
    if (c < 0) return false;
    extendedmode_ = (c >> 4) & 3;
    mode_ = c >> 6;
    frequency_ = kAudioFrequencies[version_ * 3 + frequency_index];
    inputstereo_ = mode_ != 3;
    forcetomono_ = inputstereo_ && !stereo_;
    forcetostereo_ = stereo_ && !inputstereo_;
    outputstereo_ = inputstereo_ && !forcetomono_;

    int kbit = kAudioBitrates[version_][layer_ - 1][bitrateindex_];
    // Only layer III halves its frame (576 samples) at the lower rates; a
    // layer II frame keeps its 1152 samples and its length.
    int lsf3 = layer_ == 3 ? version_ : 0;
    if (bitrateindex_ == 0) {
      if (!FreeFormatLength(&framesize_)) return false;
      kbit = layer_ == 1 ? framesize_ * frequency_ / 48000 : framesize_ * (frequency_ << lsf3) / 144000;
    } else if (layer_ == 1) {
      framesize_ = 4 * (12000 * kbit / frequency_ + padding_);
    } else {
      framesize_ = 144000 * kbit / (frequency_ << lsf3) + padding_;
    }
    SetFrameLayout(frequency_index, kbit);

    int body = framesize_ - 4;
    if (body <= 0 || body > kFrameBufferSize) return false;
    frame_start_ = channel_->pos();
    int n = channel_->Read(frame_, body, false);
    if (n < body) return false;  // a truncated frame is not decoded
    std::memset(frame_ + n, 0, 8);
    frame_bytes_ = n;

    described_version_ = version_;
    described_mode_ = mode_;
    described_layer_ = layer_;
    described_bitrate_ = kbit;
    if (frequency_ == last_frequency_) return true;
    if (last_frequency_ == 0) {
      // The stream's first frame sets the rate; the constructor reads it
      // only to learn the format and puts the channel back, so it is not
      // lost.
      last_frequency_ = frequency_;
      return true;
    }
    // The first frame after a change of rate is dropped: a false sync
    // rarely repeats its rate.
    if (rawdatawriteoffset_ > 0) decodedframe_++;
    last_frequency_ = frequency_;
  }
}

void MPEGaudio::SetFrameLayout(int frequency_index, int kbit) {
  if (bitrateindex_ == 0) {
    // Free format: pick the tables from the equivalent per-channel rate.
    int per_channel = inputstereo_ ? kbit / 2 : kbit;
    channelbitrate_ = per_channel <= 32 ? 1 : per_channel <= 48 ? 2 : per_channel <= 80 ? 5 : 6;
  } else if (inputstereo_) {
    channelbitrate_ = bitrateindex_ == 4 ? 1 : bitrateindex_ - 4;
  } else {
    channelbitrate_ = bitrateindex_;
  }
  tableindex_ = (channelbitrate_ == 1 || channelbitrate_ == 2) ? 0 : 1;
  if (layer_ == 1) {
    subbandnumber_ = 32;
  } else if (version_ == 1) {
    // The lower sampling frequencies have one table of their own.
    tableindex_ = 2;
    subbandnumber_ = 30;
  } else if (tableindex_ == 0) {
    subbandnumber_ = frequency_index == 2 ? 12 : 8;
  } else {
    subbandnumber_ = (frequency_index == 1 || (channelbitrate_ > 2 && channelbitrate_ < 6)) ? 27 : 30;
  }
  if (mode_ == 3) {
    stereobound_ = 0;
  } else if (mode_ == 1) {
    stereobound_ = extendedmode_ * 4 + 4;
  } else {
    stereobound_ = subbandnumber_;
  }
  if (stereobound_ > subbandnumber_) stereobound_ = subbandnumber_;
}

// A free-format frame's length is the distance to the next header like it
// (same version, layer, rate and free format); the channel goes back after.
bool MPEGaudio::FreeFormatLength(int* length) {
  int slot_padding = layer_ == 1 ? 4 * padding_ : padding_;
  if (free_format_size_ > 0) {
    *length = free_format_size_ + slot_padding;
    return true;
  }
  MPEGmark* mark = channel_->NewMark(0);
  if (!mark) return false;
  int count = 0;  // bytes read after this header
  int w0 = -1, w1 = -1;
  int size = 0;
  while (count < kFrameBufferSize + 3) {
    int c = channel_->ReadByte();
    if (c < 0) break;
    ++count;
    if (w0 == 0xFF && (w1 & 0xFE) == (header_b1_ & 0xFE) && (c & 0xFC) == (header_b2_ & 0xFC)) {
      size = 4 + count - 3;
      break;
    }
    w0 = w1;
    w1 = c;
  }
  channel_->GotoMark(mark);
  channel_->DropMark(mark);
  if (size - slot_padding <= 4) return false;
  free_format_size_ = size - slot_padding;
  *length = size;
  return true;
}

// ---- mixing ----

int MPEGaudio::PlayAudio(Uint8* stream, int len) {
  if (!stream || len <= 0 || Status() != 1) return 0;
  // Whole sample frames only: a cell cut inside one would shift every later
  // sample (or swap the channels).
  len -= len % (stereo_ ? 4 : 2);
  if (len == 0) return 0;
  ScopedLock hold(mix_lock_);
  if (!ring_) return 0;
  int n = mixcount_++;
  if (n >= 1 && rate_in_s_ > 0) {
    // From the second hand-over on, the block before this one has played.
    double block = len / rate_in_s_;
    clock_.Mixed(n >= 2 ? block : 0, block);
  }
  int volume = volume_;
  // The samples are 16-bit in the byte order agreed, whatever the device:
  // the library's own kernel mixes them, with or without one.
  const MixKernel mix = mix_.mix;
  const bool big_endian = swapendianflag_;
  int mixed = 0;
  int copy;
  do {
    uint8_t* data = nullptr;
    copy = ring_->NextReadBuffer(&data);
    if (copy > len) {
      mix(stream, data, len, volume, big_endian);
      mixed += len;
      ring_->ReadSome(len);
      for (int i = 0; i < 4; ++i) timestamp_[i] = timestamp_[i + 1];
      timestamp_[4] = ring_->ReadTimeStamp();
      len = 0;
    } else {
      if (copy > 0) {
        mix(stream, data, copy, volume, big_endian);
        ++currentframe_;
      }
      mixed += copy;
      ring_->ReadDone();
      len -= copy;
      stream += copy;
    }
    if (timestamp_[0] != -1) timestamp_[0] = -1;
  } while (copy != 0 && len > 0 && (currentframe_ < decodedframe_ || decoding_) && !force_exit_);
  return mixed;
}

}  // namespace movara::detail
