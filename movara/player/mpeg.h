// The player object behind a handle: owns the source, the demultiplexer and
// both decoders, and turns every player command into calls on the two
// action interfaces.
#ifndef MOVARA_PLAYER_MPEG_H
#define MOVARA_PLAYER_MPEG_H

#include <cstdint>

#include "movara.h"
#include "base/mpeg_action.h"
#include "base/mpeg_error.h"

namespace movara::detail {

class MPEGchannel;
class MPEGsystem;
class MPEGaudio;
class MPEGvideo;

class MPEG : public MPEGerror {
 public:
  // Takes `source` over (closed on destruction) and `data` (a private copy,
  // freed on destruction; may be null). A null source leaves an object
  // without streams whose commands do nothing; `error` is then its text.
  MPEG(SDL_RWops* source, uint8_t* data, bool sdl_audio, const char* error);
  virtual ~MPEG();
  MPEG(const MPEG&) = delete;
  MPEG& operator=(const MPEG&) = delete;

  virtual void Play();
  virtual void Pause();
  virtual void Seek(int position);
  void Stop();
  bool SeekTo(int position);
  void Skip(float seconds);
  int Status();
  void EnableAudio(bool on);
  void EnableVideo(bool on);
  void GetInfo(MOVARA_Info* info);
  void SetLoop(bool on) { loop_ = on; }

  MPEGaudio* audio() { return audio_enabled_ ? audio_ : nullptr; }
  MPEGvideo* video() { return video_enabled_ ? video_ : nullptr; }
  MPEGaudio* audio_decoder() { return audio_; }
  MPEGvideo* video_decoder() { return video_; }
  MPEGsystem* system() { return system_; }
  bool has_audio_channel() const { return audio_stream_ != nullptr; }
  bool has_video_channel() const { return video_stream_ != nullptr; }

 private:
  void AttachStreams();

  MPEGchannel* audio_stream_ = nullptr;
  MPEGchannel* video_stream_ = nullptr;
  MPEGsystem* system_ = nullptr;
  uint8_t* data_ = nullptr;
  SDL_RWops* source_ = nullptr;
  MPEGaudioaction* audioaction_ = nullptr;
  MPEGvideoaction* videoaction_ = nullptr;
  MPEGaudio* audio_ = nullptr;
  MPEGvideo* video_ = nullptr;
  bool audio_enabled_ = false;
  bool video_enabled_ = false;
  bool sdl_audio_ = false;
  bool loop_ = false;
  bool paused_ = false;
};

}  // namespace movara::detail

#endif  // MOVARA_PLAYER_MPEG_H
