// Decoding whole video streams for the tests: every shown picture, cropped
// to the stream's size, as yuv420p (Y, then Cb, then Cr).
#ifndef MOVARA_TESTS_VIDEO_UTIL_H
#define MOVARA_TESTS_VIDEO_UTIL_H

#include <cmath>
#include <memory>
#include <vector>

#include "demux/mpeg_system.h"
#include "test_util.h"
#include "video/video_decoder.h"
#include "video/video_state.h"

namespace movara_test {

// Feeds an in-memory movie through the demultiplexer to the video decoder and gathers the shown
// pictures for comparison. VideoFixture reads the picture size first, because the frame hook needs
// it to crop each image with CropFrame. Compare then measures one packed picture against reference
// bytes.
struct DecodedVideo {
  int width = 0, height = 0;
  std::vector<Bytes> frames;
};

// Rows are pw bytes apart but only w are kept; chroma halves both. With pw 208 and w 200, chroma
// row 3 starts at 3 * 208 / 2 = 312 and gives 100 bytes.
inline Bytes CropFrame(const movara::detail::FrameImage* f, int pw, int w, int h) {
  Bytes out;
  out.reserve(w * h * 3 / 2);
  for (int y = 0; y < h; ++y) out.insert(out.end(), f->luminance + y * pw, f->luminance + y * pw + w);
  for (const uint8_t* plane : {f->cb, f->cr}) {
    for (int y = 0; y < h / 2; ++y) out.insert(out.end(), plane + y * pw / 2, plane + y * pw / 2 + w / 2);
  }
  return out;
}

// A movie opened on the demultiplexer alone, with its video decoder.
struct VideoFixture {
  explicit VideoFixture(const Bytes& bytes) : data(bytes) {
    // SDL reads straight from this memory without copying it, so data must stay unchanged until rw
    // is closed.
    rw = SDL_RWFromMem(data.data(), static_cast<int>(data.size()));
    system = std::make_unique<movara::detail::MPEGsystem>(rw);
    channel = system->FindStream(0xE0);
    if (!channel) return;
    channel->NextPacket(true);
    video = std::make_unique<movara::detail::MPEGvideo>(channel, system.get());
    video->SetFrameHook(Hook, this);
    video->SetFreeRunning(true);
    MPEG_VideoInfoFill();
  }
  ~VideoFixture() {
    // Users go before what they use: the decoder holds the channel and system, and the system
    // reads through rw.
    video.reset();
    system.reset();
    SDL_RWclose(rw);
  }
  void MPEG_VideoInfoFill() {
    movara::detail::MPEG_VideoInfo info{};
    video->DescribeVideo(&info);
    out.width = info.width;
    out.height = info.height;
  }
  static void Hook(void* self, const movara::detail::FrameImage* f, int pw, int) {
    auto* me = static_cast<VideoFixture*>(self);
    me->out.frames.push_back(CropFrame(f, pw, me->out.width, me->out.height));
  }
  bool DecodeAll() {
    if (!video || !video->SetDisplay(nullptr, nullptr, nullptr)) return false;
    video->DecodeToEnd();
    return true;
  }
  Bytes data;
  SDL_RWops* rw = nullptr;
  std::unique_ptr<movara::detail::MPEGsystem> system;
  movara::detail::MPEGchannel* channel = nullptr;
  std::unique_ptr<movara::detail::MPEGvideo> video;
  DecodedVideo out;
};

struct FrameDiff {
  double psnr;
  int max_diff;
};

inline FrameDiff Compare(const Bytes& a, const uint8_t* b, size_t n) {
  double sse = 0;
  int max_diff = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = std::abs(int(a[i]) - int(b[i]));
    sse += d * d;
    if (d > max_diff) max_diff = d;
  }
  double mse = sse / n;
  // Equal pictures would divide by zero, so they score 99. A difference of 1 everywhere gives mse
  // 1, about 48.13 dB.
  return {mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), max_diff};
}

}  // namespace movara_test

#endif  // MOVARA_TESTS_VIDEO_UTIL_H
