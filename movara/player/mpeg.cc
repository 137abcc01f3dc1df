/*
 * Joins one data source, its demultiplexer and at most one audio and one video decoder into a
 * player. The constructor finds the streams and builds the decoders; a failure leaves an object
 * that carries an error text. Control calls then go to the decoders whose enabled flag is set, and
 * the audio clock drives the video while sound is on. SeekTo is the common path for moving: it
 * stops the decoders, repositions the demultiplexer and sets the clocks again, and both Seek and
 * looping build on it.
 */
#include "player/mpeg.h"

#include <cstdio>
#include <new>

#include "audio/audio_decoder.h"
#include "demux/mpeg_system.h"
#include "video/video_decoder.h"

namespace movara::detail {

MPEG::MPEG(SDL_RWops* source, uint8_t* data, bool sdl_audio, const char* error)
    : data_(data), source_(source), sdl_audio_(sdl_audio) {
  if (!source_) {
    ReportError("%s", error ? error : "Unknown error");
    return;
  }
  system_ = new (std::nothrow) MPEGsystem(source_);
  if (!system_) {
    ReportError("Out of memory");
    return;
  }
  // Only a starting value: AttachStreams sets it for an audio stream it finds, and EnableAudio
  // clears it again if there is no decoder.
  audio_enabled_ = sdl_audio;
  AttachStreams();
  EnableAudio(audio_enabled_);
  EnableVideo(video_enabled_);
  if (!audio_stream_ && !video_stream_) ReportError("No audio/video stream found in MPEG");
  if (system_->HasError()) ReportError("%s", system_->ErrorText());
  if (audio_ && audio_->HasError()) ReportError("%s", audio_->ErrorText());
  if (video_ && video_->HasError()) ReportError("%s", video_->ErrorText());
}

void MPEG::AttachStreams() {
  // By index: advancing a channel may parse on and find more streams.
  for (int i = 0; i < system_->StreamCount(); ++i) {
    MPEGchannel* channel = system_->Stream(i);
    uint8_t id = channel->id();
    if (id == kAudioStreamId && !audio_stream_) {
      audio_stream_ = channel;
      audio_enabled_ = true;
      channel->NextPacket(true);
      audio_ = new (std::nothrow) MPEGaudio(channel, sdl_audio_);
      audioaction_ = audio_;
    } else if (id == kVideoStreamId && !video_stream_) {
      video_stream_ = channel;
      video_enabled_ = true;
      channel->NextPacket(true);
      video_ = new (std::nothrow) MPEGvideo(channel, system_);
      videoaction_ = video_;
    } else if (id != kSystemStreamId) {
      // Nobody reads this stream: keep its packets from piling up.
      channel->Enable(false);
    }
  }
}

MPEG::~MPEG() {
  Stop();
  // Users go before what they use: video may hold audio as its clock, the decoders read channels
  // of the system, the system reads the source, and the source may read `data_`.
  delete video_;
  delete audio_;
  delete system_;
  if (source_) SDL_RWclose(source_);
  delete[] data_;
}

// Keeps the rule that the enabled flag is true only with a decoder present; Play, Pause, Stop and
// Status use the pointer on the strength of the flag alone.
void MPEG::EnableAudio(bool on) {
  if (!audio_) on = false;
  audio_enabled_ = on;
  if (!on && audioaction_) audioaction_->Stop();
  if (videoaction_) videoaction_->SetClockSource(on ? audioaction_ : nullptr);
  if (audio_stream_) audio_stream_->Enable(on);
}

void MPEG::EnableVideo(bool on) {
  if (!video_) on = false;
  video_enabled_ = on;
  if (!on && videoaction_) videoaction_->Stop();
  if (video_stream_) video_stream_->Enable(on);
}

void MPEG::Play() {
  if (audio_enabled_) audioaction_->Play();
  if (video_enabled_) videoaction_->Play();
}

void MPEG::Pause() {
  paused_ = !paused_;
  if (video_enabled_) videoaction_->Pause();
  if (audio_enabled_) audioaction_->Pause();
}

void MPEG::Stop() {
  if (video_enabled_) videoaction_->Stop();
  if (audio_enabled_) audioaction_->Stop();
}

int MPEG::Status() {
  auto playing = [this] {
    return (video_enabled_ && videoaction_->Status() == 1) || (audio_enabled_ && audioaction_->Status() == 1);
  };
  if (playing()) return 1;
  // The paused flag keeps a paused movie from being taken for a finished one and restarted.
  if (loop_ && !paused_ && system_) {
    SeekTo(0);
    Play();
    return playing() ? 1 : 0;
  }
  return 0;
}

// On false the decoders stay stopped, and their clocks have not been set to the new place.
bool MPEG::SeekTo(int position) {
  if (!system_) return false;
  if (video_enabled_) videoaction_->Stop();
  if (audio_enabled_) audioaction_->Stop();
  if (!system_->SeekBytes(position)) return false;
  if (audio_stream_ && audio_enabled_) {
    // A time of -1 means the packet carries no time stamp; packets are passed over until one can
    // set the clock.
    while (audio_stream_->PacketTime() == -1) {
      if (!audio_stream_->NextPacket(true)) return false;
    }
  }
  if (video_stream_ && video_enabled_) {
    while (video_stream_->PacketTime() == -1) {
      if (!video_stream_->NextPacket(true)) return false;
    }
  }
  if (audioaction_) {
    audioaction_->Rewind();
    double t = !videoaction_ ? system_->AudioTimeAt(position) : -1;
    // A system stream has no byte-to-time rule; its packets carry the time.
    if (t < 0) t = audio_stream_->PacketTime();
    audioaction_->ResyncClock(t);
  }
  if (videoaction_) {
    videoaction_->Rewind();
    videoaction_->ResyncClock(video_stream_->PacketTime());
  }
  return true;
}

void MPEG::Seek(int position) {
  if (!system_ || position > system_->SizeInBytes()) return;
  // Must be read before SeekTo, which stops both decoders.
  bool was_playing = Status() == 1;
  if (!SeekTo(position)) return;
  if (was_playing) {
    Play();
  } else if (video_enabled_) {
    videoaction_->RenderFrame(0);
  }
  if (paused_) {
    // Pauses the decoders directly, since calling Pause here would flip `paused_`.
    if (video_enabled_) videoaction_->Pause();
    if (audio_enabled_) audioaction_->Pause();
  }
}

void MPEG::Skip(float seconds) {
  if (!system_) return;
  // In a system stream the demultiplexer skips for both decoders at once; raw streams leave it to
  // the decoder.
  if (system_->FindStream(kSystemStreamId)) {
    system_->SkipSeconds(seconds);
    return;
  }
  if (video_enabled_) videoaction_->Skip(seconds);
  if (audio_enabled_) audioaction_->Skip(seconds);
}

void MPEG::GetInfo(MOVARA_Info* info) {
  *info = MOVARA_Info{};
  info->has_audio = audio_stream_ != nullptr;
  if (audio_enabled_) {
    MPEG_AudioInfo a{};
    audioaction_->DescribeAudio(&a);
    // Version 0, layer 3, 128, 44100 and mode 3 give "MPEG-1 Layer 3 128kbit/s 44100Hz mono".
    std::snprintf(info->audio_description, sizeof info->audio_description, "MPEG-%d Layer %d %dkbit/s %dHz %s",
                  a.mpegversion + 1, a.layer, a.bitrate, a.frequency, a.mode == 3 ? "mono" : "stereo");
    info->audio_frame_number = a.current_frame;
  }
  info->has_video = video_stream_ != nullptr;
  if (video_enabled_) {
    MPEG_VideoInfo v{};
    videoaction_->DescribeVideo(&v);
    info->width = v.width;
    info->height = v.height;
    info->frame_number = v.current_frame;
    info->frames_per_second = v.current_fps;
  }
  if (system_) {
    int total = system_->SizeInBytes();
    int position = system_->BytesConsumed();
    info->total_bytes = static_cast<Uint32>(total);
    // With 5000 bytes consumed of 4096, 4096 is reported; a total of 0 gives 0.
    info->byte_position = static_cast<Uint32>(position > total ? total : position);
    info->total_time = system_->DurationSeconds();
    if (videoaction_) info->play_time = videoaction_->Clock();
    // Written second, so the audio clock wins when both decoders exist.
    if (audioaction_) info->play_time = audioaction_->Clock();
  }
}

}  // namespace movara::detail
