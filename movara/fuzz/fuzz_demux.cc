// Feeds memory to the demultiplexer: first decodes the video stream it finds
// (no display, no clock), then drains every channel, seeks into the middle
// and drains again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "demux/mpeg_system.h"
#include "video/video_decoder.h"
#include "video/video_state.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int kMaxPixels = 1024 * 1024;  // keeps frame buffers small
constexpr int kMaxSteps = 20000;

void DrainAll(movara::detail::MPEGsystem* system) {
  uint8_t buf[1024];
  for (int i = 0; i < system->StreamCount(); ++i) {
    movara::detail::MPEGchannel* c = system->Stream(i);
    while (c->Read(buf, sizeof buf, false) > 0) {
    }
  }
}

void DecodeVideo(movara::detail::MPEGsystem* system) {
  movara::detail::MPEGchannel* channel = system->FindStream(0xE0);
  if (!channel) return;
  channel->NextPacket(true);
  movara::detail::MPEGvideo video(channel, system);
  movara::detail::MPEG_VideoInfo info{};
  video.DescribeVideo(&info);
  if (info.width <= 0 || info.height <= 0 || info.width * info.height > kMaxPixels) return;
  video.SetFreeRunning(true);
  if (!video.SetDisplay(nullptr, nullptr, nullptr)) return;
  for (int step = 0; step < kMaxSteps && !video.state()->film_ended; ++step) {
    movara::detail::DecodeStep(video.state(), false);
  }
}

}  // namespace

// The entry point libFuzzer (or the replay driver) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<uint8_t> copy(data, data + size);
  for (int pass = 0; pass < 2; ++pass) {
    SDL_RWops* rw = SDL_RWFromMem(copy.data(), static_cast<int>(copy.size()));
    if (!rw) return 0;
    {
      movara::detail::MPEGsystem system(rw);
      if (pass == 0) {
        DecodeVideo(&system);
      } else {
        system.SizeInBytes();
        system.DurationSeconds();
        system.AudioTimeAt(static_cast<int>(size / 2));
        DrainAll(&system);
        if (system.SeekBytes(static_cast<int>(size / 3))) DrainAll(&system);
      }
    }
    SDL_RWclose(rw);
  }
  return 0;
}
