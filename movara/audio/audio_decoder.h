// The audio decoder: the player's audio action on the channel of stream
// 0xC0. The player (player/mpeg.cc) uses only what is declared public here;
// everything else in this class belongs to the audio decoder.
//
// Channel-reading interface used by the decoder (player/mpeg_channel.h):
// ReadByte() for frame headers (-1 at the end), Read() for frame bodies,
// PacketTime() and time()/time_pos() for the stamp of the packet being read,
// pos() for the byte position of a frame, AtEnd() to see the end marker.
// Reading may parse packets on the calling thread; the decoder holds none of
// its own locks while reading.
#ifndef MOVARA_AUDIO_AUDIO_DECODER_H
#define MOVARA_AUDIO_AUDIO_DECODER_H

#include "player/mpeg_action.h"
#include "player/mpeg_channel.h"
#include "player/mpeg_error.h"

namespace movara::detail {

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

 private:
  MPEGchannel* channel_;
  [[maybe_unused]] bool sdl_audio_;
  bool valid_ = false;
  int volume_ = 128;
  MPEG_AudioInfo header_ = {};
};

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_AUDIO_DECODER_H
