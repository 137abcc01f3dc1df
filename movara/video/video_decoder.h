// The video decoder: the player's video action on the channel of stream
// 0xE0. It parses the video layers, reconstructs pictures into frame images,
// keeps time against the audio clock (or the wall clock) and shows frames
// through an SDL overlay, all on a thread of its own.
#ifndef MOVARA_VIDEO_VIDEO_DECODER_H
#define MOVARA_VIDEO_VIDEO_DECODER_H

#include "base/mpeg_action.h"
#include "base/mpeg_error.h"
#include "demux/mpeg_channel.h"
#include "video/yuv_display.h"

namespace movara::detail {

struct VideoDecoderState;
struct FrameImage;
class MPEGsystem;

class MPEGvideo final : public MPEGerror, public MPEGvideoaction {
 public:
  // `channel` is already at its first packet; `system` repositions it for
  // RenderFrame and RenderFinal.
  MPEGvideo(MPEGchannel* channel, MPEGsystem* system);
  ~MPEGvideo() override;
  MPEGvideo(const MPEGvideo&) = delete;
  MPEGvideo& operator=(const MPEGvideo&) = delete;

  double Clock() override { return play_time_; }
  void Play() override;
  void Stop() override;
  void Rewind() override;
  void ResyncClock(double seconds) override;
  void Skip(float seconds) override;
  int Status() override;
  bool DescribeVideo(MPEG_VideoInfo* info) override;
  bool SetDisplay(SDL_Surface* surface, SDL_mutex* lock, MOVARA_DisplayCallback callback) override;
  void Move(int x, int y) override;
  void ScaleXY(int w, int h) override;
  void SetDisplayRegion(int x, int y, int w, int h) override;
  void RenderFrame(int frame) override;
  void RenderFinal(SDL_Surface* surface, int x, int y) override;
  MOVARA_Filter* Filter(MOVARA_Filter* filter) override;

  // Used by the decoding stages.
  MPEGchannel* channel() { return channel_; }
  VideoDecoderState* state() { return state_; }
  void DisplayFrame(FrameImage* frame);
  std::atomic<double>& play_time() { return play_time_; }
  MPEGaudioaction* clock_source() { return clock_source_; }
  // Every picture handed to the display, before any filter, with the padded
  // size of its planes. For tests and tools that want the decoded frames.
  using FrameHook = void (*)(void* context, const FrameImage* frame, int width, int height);
  void SetFrameHook(FrameHook hook, void* context) {
    hook_ = hook;
    hook_context_ = context;
  }
  // Decode without keeping time: no sleeping, no dropping.
  void SetFreeRunning(bool on);
  // Decodes on the calling thread until the film ends (no worker thread).
  void DecodeToEnd();
  SDL_Overlay* overlay() { return overlay_; }  // valid until the display changes
  int padded_width() const { return padded_width_; }
  int padded_height() const { return padded_height_; }

 private:
  static int Thread(void* self);
  void RunThread();
  bool CreateOverlay();
  bool CreateDecoderState();

  MPEGchannel* channel_;
  MPEGsystem* system_;
  VideoDecoderState* state_ = nullptr;
  SDL_Surface* surface_ = nullptr;
  SDL_mutex* surface_lock_ = nullptr;
  SDL_Thread* thread_ = nullptr;
  MOVARA_DisplayCallback callback_ = nullptr;
  int width_ = 0, height_ = 0;
  int padded_width_ = 0, padded_height_ = 0;
  SDL_Rect region_ = {0, 0, 0, 0};
  SDL_Rect dest_ = {0, 0, 0, 0};
  SDL_Overlay* overlay_ = nullptr;
  float fps_ = 0;
  MOVARA_Filter* filter_ = nullptr;
  SDL_mutex* decoder_lock_ = nullptr;
  // Guards the thread's turning of the clock base at its start and end
  // against DescribeVideo. Taken last and alone (nothing is locked while it
  // is held), so the caller may ask from inside its surface mutex.
  SDL_mutex* clock_lock_ = nullptr;
  bool clock_running_ = false;  // under clock_lock_
  FrameHook hook_ = nullptr;
  void* hook_context_ = nullptr;
  bool free_running_ = false;
  // Set when the overlay is converted in software onto the screen: then
  // the picture goes straight onto the screen by `convert_`, with the same
  // pixels and far fewer instructions.
  bool direct_ = false;
  DisplayFormat direct_format_;
  ConvertFn convert_ = nullptr;
};

}  // namespace movara::detail

#endif  // MOVARA_VIDEO_VIDEO_DECODER_H
