#include "video/video_decoder.h"

#include "player/mpeg_system.h"

namespace movara::detail {

namespace {

float ConstructorRate(int code) {
  static constexpr float kRates[10] = {30, 23.97f, 24, 25, 29.97f, 30, 50, 59.94f, 60, 15};
  return code >= 1 && code <= 9 ? kRates[code] : 30;
}

}  // namespace

MPEGvideo::MPEGvideo(MPEGchannel* channel, MPEGsystem* system) : channel_(channel), system_(system) {
  MPEGmark* mark = channel_->NewMark(0);
  uint32_t window = 0xFFFFFFFF;
  bool found = false;
  for (;;) {
    int b = channel_->ReadByte();
    if (b < 0) break;
    window = (window << 8) | static_cast<uint32_t>(b);
    if (window == 0x000001B3) {
      found = true;
      break;
    }
  }
  int bytes[4] = {0, 0, 0, 0};
  for (int i = 0; found && i < 4; ++i) {
    bytes[i] = channel_->ReadByte();
    if (bytes[i] < 0) found = false;
  }
  if (found) {
    width_ = bytes[0] * 16 + (bytes[1] >> 4);
    height_ = (bytes[1] & 15) * 256 + bytes[2];
    fps_ = ConstructorRate(bytes[3] & 15);
  } else {
    ReportError("Not a valid MPEG video stream");
  }
  if (mark) {
    channel_->GotoMark(mark);
    channel_->DropMark(mark);
  }
  padded_width_ = (width_ + 15) & ~15;
  padded_height_ = (height_ + 15) & ~15;
  region_ = {0, 0, static_cast<Uint16>(width_), static_cast<Uint16>(height_)};
  filter_ = MOVARAfilter_null();
  decoder_lock_ = SDL_CreateMutex();
}

MPEGvideo::~MPEGvideo() {
  Stop();
  if (overlay_) SDL_FreeYUVOverlay(overlay_);
  if (decoder_lock_) SDL_DestroyMutex(decoder_lock_);
  if (filter_ && filter_->destroy) filter_->destroy(filter_);
}

void MPEGvideo::Play() { paused_ = false; }
void MPEGvideo::Stop() { playing_ = false; }
void MPEGvideo::Rewind() { Stop(); }
void MPEGvideo::ResyncClock(double seconds) { play_time_ = seconds; }
void MPEGvideo::Skip(float) {}
int MPEGvideo::Status() { return state_ ? (playing_ ? 1 : 0) : -1; }

bool MPEGvideo::DescribeVideo(MPEG_VideoInfo* info) {
  info->width = width_;
  info->height = height_;
  info->current_frame = 0;
  info->current_fps = 0;
  return !HasError();
}

bool MPEGvideo::SetDisplay(SDL_Surface* surface, SDL_mutex* lock, MOVARA_DisplayCallback callback) {
  surface_ = surface;
  surface_lock_ = lock;
  callback_ = callback;
  return false;
}

void MPEGvideo::Move(int x, int y) {
  dest_.x = static_cast<Sint16>(x);
  dest_.y = static_cast<Sint16>(y);
}

void MPEGvideo::ScaleXY(int w, int h) {
  dest_.w = static_cast<Uint16>(w);
  dest_.h = static_cast<Uint16>(h);
}

void MPEGvideo::SetDisplayRegion(int x, int y, int w, int h) {
  region_ = {static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w), static_cast<Uint16>(h)};
}

void MPEGvideo::RenderFrame(int) {}
void MPEGvideo::RenderFinal(SDL_Surface*, int, int) {}

MOVARA_Filter* MPEGvideo::Filter(MOVARA_Filter* filter) {
  SDL_mutexP(decoder_lock_);
  MOVARA_Filter* old = filter_;
  filter_ = filter;
  SDL_mutexV(decoder_lock_);
  return old;
}

void MPEGvideo::DisplayFrame(FrameImage*) {}
int MPEGvideo::Thread(void*) { return 0; }
void MPEGvideo::RunThread() {}
void MPEGvideo::CreateOverlay() {}

}  // namespace movara::detail
