#include "video/video_decoder.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/cpu.h"
#include "base/scoped_lock.h"
#include "base/start_codes.h"
#include "base/stream_tables.h"
#include "demux/mpeg_system.h"
#include "video/video_state.h"

namespace movara::detail {

namespace {

constexpr int kBitBufferBytes = 80000;

double Now() { return static_cast<unsigned>(SDL_GetTicks()) / 1000.0; }

}  // namespace

MPEGvideo::MPEGvideo(MPEGchannel* channel, MPEGsystem* system) : channel_(channel), system_(system) {
  MPEGmark* mark = channel_->NewMark(0);
  uint32_t window = 0xFFFFFFFF;
  bool found = false;
  for (;;) {
    int b = channel_->ReadByte();
    if (b < 0) break;
    window = (window << 8) | static_cast<uint32_t>(b);
    if (window == kSequenceCode) {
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
    fps_ = static_cast<float>(PictureRate(bytes[3]));
    // Nothing can be shown of a picture without pixels; refused here so that
    // the caller learns it at once rather than from an empty display.
    if (width_ == 0 || height_ == 0) {
      ReportError("Invalid picture size %dx%d in the video sequence header", width_, height_);
    }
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
  clock_lock_ = SDL_CreateMutex();
}

MPEGvideo::~MPEGvideo() {
  Stop();
  FreeDecoderState(state_);
  if (overlay_) SDL_FreeYUVOverlay(overlay_);
  if (decoder_lock_) SDL_DestroyMutex(decoder_lock_);
  if (clock_lock_) SDL_DestroyMutex(clock_lock_);
  if (filter_ && filter_->destroy) filter_->destroy(filter_);
}

void MPEGvideo::SetFreeRunning(bool on) {
  free_running_ = on;
  if (state_) state_->free_running = on;
}

int MPEGvideo::Thread(void* self) {
  static_cast<MPEGvideo*>(self)->RunThread();
  return 0;
}

void MPEGvideo::RunThread() {
  {
    ScopedLock hold(clock_lock_);
    state_->realtime_start += Now();
    clock_running_ = true;
  }
  while (playing_ && !force_exit_) {
    int start = state_->frames_since_start;
    while (state_->frames_since_start == start && playing_ && !force_exit_ && !state_->film_ended) {
      DecodeStep(state_, false);
    }
    if (state_->film_ended || force_exit_) playing_ = false;
  }
  ScopedLock hold(clock_lock_);
  state_->realtime_start -= Now();
  clock_running_ = false;
}

void MPEGvideo::Play() {
  paused_ = false;
  if (!state_) return;
  if (playing_) Stop();
  playing_ = true;
  force_exit_ = false;
  thread_ = SDL_CreateThread(Thread, this);
  if (!thread_) playing_ = false;
}

void MPEGvideo::Stop() {
  if (thread_) {
    force_exit_ = true;
    SDL_WaitThread(thread_, nullptr);
    thread_ = nullptr;
  }
  playing_ = false;
  paused_ = false;
}

void MPEGvideo::Rewind() {
  Stop();
  if (state_) ResetDecoderState(state_);
}

void MPEGvideo::ResyncClock(double seconds) {
  if (!state_) return;
  state_->jump_frame = -1;
  state_->realtime_start = -seconds;
  play_time_ = seconds;
  if (seconds > 0) {
    double spf = state_->seconds_per_frame > 0 ? state_->seconds_per_frame : 1.0 / fps_;
    state_->frames_since_start = static_cast<int>(seconds / spf);
    state_->current_frame = 0;
    state_->adjust_at_gop = true;
  }
}

void MPEGvideo::Skip(float seconds) {
  std::printf("Video: Skipping %f seconds...\n", seconds);
  if (!state_) return;
  // The decoding below runs on the caller's thread: the video thread stops
  // for it and plays on afterwards if it was playing.
  bool was_playing = thread_ && playing_;
  bool was_paused = paused_;
  Stop();
  paused_ = was_paused;
  int target = state_->current_frame + static_cast<int>(seconds * fps_);
  state_->jump_frame = target;
  state_->frames_to_skip = state_->current_frame == target ? 0 : 1;
  while (state_->current_frame < target && !state_->film_ended) DecodeStep(state_, false);
  state_->frames_to_skip = 0;
  ResyncClock(0);
  if (was_playing) Play();
}

int MPEGvideo::Status() {
  if (!state_) return -1;
  return thread_ && playing_ ? 1 : 0;
}

bool MPEGvideo::DescribeVideo(MPEG_VideoInfo* info) {
  info->width = width_;
  info->height = height_;
  info->current_frame = state_ ? state_->current_frame.load() : 0;
  info->current_fps = 0;
  if (state_) {
    // The thread turns the start moment into the time played (and back) at
    // its ends: read the pair under the clock lock so that it never sees one
    // meaning with the other's counter. Once stopped, the rate is the one of
    // the run that ended.
    ScopedLock hold(clock_lock_);
    double elapsed = clock_running_ ? Now() - state_->realtime_start : -state_->realtime_start;
    if (elapsed > 0) info->current_fps = state_->frames_since_start / elapsed;
  }
  return !HasError();
}

bool MPEGvideo::CreateDecoderState() {
  if (width_ <= 0 || height_ <= 0) {
    ReportError("Not an MPEG video stream");
    return false;
  }
  state_ = NewDecoderState(kBitBufferBytes, this, channel_);
  if (!state_) {
    ReportError("Out of memory");
    return false;
  }
  state_->free_running = free_running_;
  if (!DecodeStep(state_, true)) {
    ReportError("Not an MPEG video stream");
    FreeDecoderState(state_);
    state_ = nullptr;
    return false;
  }
  if (!AllocateFrames(state_, padded_width_, padded_height_)) {
    ReportError("Out of memory");
    FreeDecoderState(state_);
    state_ = nullptr;
    return false;
  }
  return true;
}

bool MPEGvideo::CreateOverlay() {
  if (overlay_) SDL_FreeYUVOverlay(overlay_);
  overlay_ = nullptr;
  if (!surface_ || region_.w == 0 || region_.h == 0) return false;
  overlay_ = SDL_CreateYUVOverlay(region_.w, region_.h, SDL_YV12_OVERLAY, surface_);
  // A software overlay converts into the surface it was made for; made for
  // the screen itself (and not redirected elsewhere by SDL's environment),
  // that is a conversion we can do ourselves. Odd sizes keep SDL's own way.
  direct_ = overlay_ && !overlay_->hw_overlay && overlay_->format == SDL_YV12_OVERLAY && overlay_->planes == 3 &&
            surface_ == SDL_GetVideoSurface() && !SDL_getenv("SDL_VIDEO_YUV_DIRECT") &&
            DescribeDisplay(surface_->format, &direct_format_) && (overlay_->w & 1) == 0 &&
            (overlay_->h & 1) == 0 && overlay_->pitches[0] == overlay_->w && overlay_->pitches[1] == overlay_->w / 2 &&
            overlay_->pitches[2] == overlay_->w / 2;
  if (direct_ && !convert_) convert_ = ChooseConverter(CpuFlags());
  return overlay_ != nullptr;
}

bool MPEGvideo::SetDisplay(SDL_Surface* surface, SDL_mutex* lock, MOVARA_DisplayCallback callback) {
  surface_ = surface;
  surface_lock_ = lock;
  callback_ = callback;
  bool ok = CreateOverlay() || !surface;
  if (surface && (dest_.w == 0 || dest_.h == 0)) {
    dest_.w = static_cast<Uint16>(surface->w);
    dest_.h = static_cast<Uint16>(surface->h);
  }
  if (!state_ && !CreateDecoderState()) return false;
  return ok;
}

void MPEGvideo::Move(int x, int y) {
  ScopedLock hold(surface_lock_);
  dest_.x = static_cast<Sint16>(x);
  dest_.y = static_cast<Sint16>(y);
}

void MPEGvideo::ScaleXY(int w, int h) {
  if (w < 0 || h < 0) return;
  ScopedLock hold(surface_lock_);
  dest_.w = static_cast<Uint16>(w);
  dest_.h = static_cast<Uint16>(h);
}

void MPEGvideo::SetDisplayRegion(int x, int y, int w, int h) {
  // Kept inside the picture and on even positions, so that the filters never
  // read outside the frame images and the chroma planes line up.
  x = x < 0 ? 0 : (x & ~1);
  y = y < 0 ? 0 : (y & ~1);
  if (x > padded_width_ - 2) x = padded_width_ - 2;
  if (y > padded_height_ - 2) y = padded_height_ - 2;
  if (x < 0 || y < 0) return;
  if (w > padded_width_ - x) w = padded_width_ - x;
  if (h > padded_height_ - y) h = padded_height_ - y;
  w &= ~1;
  h &= ~1;
  if (w <= 0 || h <= 0) return;
  ScopedLock hold(surface_lock_);
  region_ = {static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w), static_cast<Uint16>(h)};
  if (overlay_) CreateOverlay();
}

void MPEGvideo::DisplayFrame(FrameImage* frame) {
  if (hook_) hook_(hook_context_, frame, padded_width_, padded_height_);
  if (!overlay_ || !frame) return;
  SDL_mutexP(decoder_lock_);
  if (SDL_LockYUVOverlay(overlay_) != 0) {
    SDL_mutexV(decoder_lock_);
    return;
  }
  const int w = padded_width_, h = padded_height_;
  MOVARA_FilterInfo info = {nullptr, nullptr};
  uint16_t* errors = nullptr;
  if ((filter_->flags & MOVARA_FILTER_MB_QUANT) && frame->mb_quant) info.yuv_mb_square_error = frame->mb_quant;
  if ((filter_->flags & MOVARA_FILTER_PIXEL_ERROR) && frame->mb_quant) {
    errors = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * w * h * 3));
    if (errors) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          unsigned q = frame->mb_quant[(w / 16) * (y / 16) + x / 16];
          unsigned n = static_cast<uint16_t>(state_->noise[(x & 7) * 8 + (y & 7)]);
          errors[y * w + x] = static_cast<uint16_t>((q * n) >> 8);
        }
      }
      info.yuv_pixel_square_error = errors;
    }
  }
  Uint16 pitches[3] = {static_cast<Uint16>(w), static_cast<Uint16>(w / 2), static_cast<Uint16>(w / 2)};
  Uint8* pixels[3] = {frame->luminance, frame->cr, frame->cb};
  SDL_Overlay source = {};
  source.format = SDL_YV12_OVERLAY;
  source.w = w;
  source.h = h;
  source.planes = 3;
  source.pitches = pitches;
  source.pixels = pixels;
  SDL_Rect region = region_;
  filter_->callback(overlay_, &source, &region, &info, filter_->data);
  if (surface_lock_) SDL_mutexP(surface_lock_);
  SDL_Rect dest = dest_;
  // The screen may have been set up again since the overlay was made: its
  // format and place are taken as they are now, and the overlay's own way
  // is kept for anything but a picture shown whole at its size.
  if (direct_ && surface_ == SDL_GetVideoSurface() && DescribeDisplay(surface_->format, &direct_format_) &&
      surface_->pitch % direct_format_.bytes == 0 && dest.x >= 0 && dest.y >= 0 && dest.w == overlay_->w &&
      dest.h == overlay_->h && dest.x + dest.w <= surface_->w && dest.y + dest.h <= surface_->h) {
    if (!SDL_MUSTLOCK(surface_) || SDL_LockSurface(surface_) == 0) {
      uint8_t* out = static_cast<uint8_t*>(surface_->pixels) + dest.y * surface_->pitch + dest.x * direct_format_.bytes;
      convert_(overlay_->pixels[0], overlay_->pitches[0], overlay_->pixels[1], overlay_->pixels[2],
               overlay_->pitches[1], out, surface_->pitch, overlay_->w, overlay_->h, direct_format_);
      if (SDL_MUSTLOCK(surface_)) SDL_UnlockSurface(surface_);
      SDL_UpdateRects(surface_, 1, &dest);
    }
  } else {
    SDL_DisplayYUVOverlay(overlay_, &dest);
  }
  if (callback_) callback_(surface_, dest_.x, dest_.y, dest_.w, dest_.h);
  SDL_UnlockYUVOverlay(overlay_);
  std::free(errors);
  SDL_mutexV(decoder_lock_);
  if (surface_lock_) SDL_mutexV(surface_lock_);
}

void MPEGvideo::RenderFrame(int frame) {
  if (!state_) return;
  // Frames are counted as they are decoded. Group time codes are not
  // followed here: encoders number them in coding order as often as in
  // display order, which would make "frame n" a different picture.
  if (frame < state_->current_frame) {
    system_->SeekBytes(0);
    channel_->NextPacket(true);
    Rewind();
  }
  state_->jump_frame = frame;
  state_->frames_to_skip = state_->current_frame == frame ? 0 : 1;
  while (state_->current_frame <= frame && !state_->film_ended) DecodeStep(state_, false);
  state_->jump_frame = -1;
  state_->frames_to_skip = 0;
}

void MPEGvideo::RenderFinal(SDL_Surface* surface, int x, int y) {
  Stop();
  if (!state_ && !SetDisplay(surface, surface_lock_, callback_)) return;
  SDL_Surface* old_surface = surface_;
  int old_x = dest_.x, old_y = dest_.y;
  SetDisplay(surface, surface_lock_, callback_);
  Move(x, y);
  if (!state_->film_ended) {
    // Decode to the end without showing anything on the way.
    state_->jump_frame = INT_MAX;
    state_->frames_to_skip = 1;
    while (!state_->film_ended) DecodeStep(state_, false);
    state_->jump_frame = -1;
    state_->frames_to_skip = 0;
  }
  FrameImage* last = state_->current ? state_->current : state_->future;
  if (last) DisplayFrame(last);
  SetDisplay(old_surface, surface_lock_, callback_);
  Move(old_x, old_y);
}

void MPEGvideo::DecodeToEnd() {
  if (!state_) return;
  while (!state_->film_ended) DecodeStep(state_, false);
}

MOVARA_Filter* MPEGvideo::Filter(MOVARA_Filter* filter) {
  SDL_mutexP(decoder_lock_);
  MOVARA_Filter* old = filter_;
  filter_ = filter ? filter : MOVARAfilter_null();
  SDL_mutexV(decoder_lock_);
  return old;
}

}  // namespace movara::detail
