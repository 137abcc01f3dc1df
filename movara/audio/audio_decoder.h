// The audio decoder: the player's audio action on the channel of stream
// 0xC0. It finds frame headers in its channel, decodes one frame per cell of
// a PCM ring on a decode thread of its own, and hands the PCM to the mixer
// (the SDL audio callback, or the caller through MOVARA_playAudio). The
// bytes handed to the mixer make the audio clock that the video follows.
//
// Threads: the caller's (actions), the decode thread (headers, layer
// decoding, ring writes) and the mixer (PlayAudio, ring reads). The ring's
// count of filled cells is their only hand-over; the mixer lock below only
// keeps the ring alive while the mixer is inside PlayAudio.
#ifndef MOVARA_AUDIO_AUDIO_DECODER_H
#define MOVARA_AUDIO_AUDIO_DECODER_H

#include <atomic>
#include <cstdint>

#include "audio/audio_clock.h"
#include "audio/layer12.h"
#include "audio/layer3.h"
#include "audio/mix.h"
#include "audio/synthesis.h"
#include "base/mpeg_action.h"
#include "base/mpeg_error.h"
#include "demux/mpeg_channel.h"

namespace movara::detail {

class MPEG_ring;

class MPEGaudio final : public MPEGerror, public MPEGaudioaction {
 public:
  // `channel` is already at its first packet. With `sdl_audio` the decoder
  // opens the SDL audio device itself.
  MPEGaudio(MPEGchannel* channel, bool sdl_audio);
  ~MPEGaudio() override;
  MPEGaudio(const MPEGaudio&) = delete;
  MPEGaudio& operator=(const MPEGaudio&) = delete;

  double Clock() override;
  void Play() override;
  void Stop() override;
  void Rewind() override;
  void ResyncClock(double seconds) override;
  void Skip(float seconds) override;
  int Status() override;
  bool DescribeAudio(MPEG_AudioInfo* info) override;
  void SetVolume(int volume) override;

  // Audio hand-over for callers with their own mixer.
  bool WantedSpec(SDL_AudioSpec* wanted);
  void ActualSpec(const SDL_AudioSpec* actual);
  int PlayAudio(Uint8* stream, int len);

  // Decodes the next frame of the channel into `out` (room for
  // kMaxFrameSamples) without the ring or the threads, for decode-only use
  // while not playing. Result: samples written, 0 for a frame that gave
  // none, -1 at the end of the channel.
  static constexpr int kMaxFrameSamples = 1152 * 2 * 2;
  int DecodeFrame(int16_t* out);

  // Device adaptation, as ActualSpec left it.
  bool force_to_mono() const { return forcetomono_; }
  bool force_to_stereo() const { return forcetostereo_; }
  bool swap_bytes() const { return swapendianflag_; }
  bool half_rate() const { return downfrequency_; }
  double bytes_per_second() const { return rate_in_s_; }
  int volume() const { return volume_; }
  int samples_per_frame() const { return samplesperframe_; }
  // Where the clock takes its milliseconds from (SDL_GetTicks by default).
  void set_tick_source(AudioClock::TickSource ticks) { clock_.set_tick_source(ticks); }

 private:
  static int DecodeThread(void* data);
  void StartDecoding();
  void StopDecoding();
  void RunDecoder();
  bool ReadFrameHeader();
  bool FreeFormatLength(int* length);
  void SetFrameLayout(int frequency_index, int kbit);
  // Decodes the loaded frame at the write position of `out`; false when the
  // frame does not fit or is damaged.
  bool DecodeLoadedFrame(int16_t* out, int capacity);
  void ResetSynthesis();

  // identity
  bool sdl_audio_;
  MPEGchannel* channel_;
  // device
  std::atomic<bool> valid_{false};
  bool device_open_ = false;  // this decoder opened the SDL device
  bool stereo_ = true;
  double rate_in_s_ = 0;
  int mixcount_ = 0;
  // Written by the mixer, read by the video thread and the caller.
  AudioClock clock_;
  // decoding
  std::atomic<bool> decoding_{false};
  SDL_Thread* decode_thread_ = nullptr;
  std::atomic<bool> thread_running_{false};
  // Held by the mixer inside PlayAudio and by whoever replaces the ring.
  SDL_mutex* mix_lock_ = nullptr;
  // What DescribeAudio reports, copied from each accepted header: the
  // caller reads it while the decode thread reads headers.
  std::atomic<int> described_version_{0}, described_mode_{0}, described_layer_{0}, described_bitrate_{0};
  // header
  std::atomic<int> last_frequency_{0};
  int layer_ = 0;
  int protection_ = 1;
  int bitrateindex_ = 0;
  int padding_ = 0;
  int extendedmode_ = 0;
  int version_ = 0;
  int mode_ = 0;
  int frequency_ = 0;
  int frequency_index_ = 0;
  int free_format_size_ = 0;  // bytes of a free-format frame without padding
  int header_b1_ = 0, header_b2_ = 0;
  // output adaptation
  bool forcetomono_ = false;
  bool forcetostereo_ = false;
  bool swapendianflag_ = false;
  bool downfrequency_ = false;
  // counters
  std::atomic<int> decodedframe_{0};
  std::atomic<int> currentframe_{0};
  // derived per frame
  int channelbitrate_ = 0;
  int tableindex_ = 0;
  int stereobound_ = 0;
  int subbandnumber_ = 0;
  bool inputstereo_ = false;
  bool outputstereo_ = false;
  int framesize_ = 0;
  // frame buffer
  int frame_start_ = 0;
  int frame_bytes_ = 0;
  static constexpr int kFrameBufferSize = 8192;
  uint8_t frame_[kFrameBufferSize + 8] = {};
  // output
  int samplesperframe_ = 0;
  int rawdatawriteoffset_ = 0;
  int16_t* rawdata_ = nullptr;
  MPEG_ring* ring_ = nullptr;
  std::atomic<int> volume_{128};
  double timestamp_[5] = {-1, -1, -1, -1, -1};
  // synthesis
  SynthesisDsp dsp_ = {};
  // mixing, chosen with the synthesis kernels
  MixDsp mix_ = {};
  SynthesisHistory history_[2] = {};
  SubbandFrame subbands_ = {};
  Layer3Decoder layer3_;
};

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_AUDIO_DECODER_H
