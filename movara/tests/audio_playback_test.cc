// Playback with both threads running: the decode thread and a mixer (the
// SDL audio callback on the dummy driver, or the caller's own thread).
// Commands and deletion must never deadlock, and the video must follow the
// audio clock. Run under ThreadSanitizer too (-DSANITIZE_THREAD=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "audio_test_util.h"

namespace {

using namespace movara_test;

const char kLongMono[] = "l2-fl13.bit";  // 49 frames: more than the ring holds
const char kMovie[] = "sys_160x120_25_ipb_mp2s44.mpg";  // 13 pictures at 25 Hz from 0.5 s, 0.52 s of sound

class AudioDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    MOVARA_NEED_CORPUS();
    MOVARA_NEED_HEADLESS_AUDIO();
    MOVARA_NEED_HEADLESS_VIDEO();
    ASSERT_EQ(0, SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO)) << SDL_GetError();
  }
  void TearDown() override { SDL_Quit(); }
};

// A caller mixing on a thread of its own until told to stop.
class Mixer {
 public:
  explicit Mixer(MOVARA* mpeg, int chunk = 4096) : mpeg_(mpeg), chunk_(chunk), thread_([this] { Run(); }) {}
  ~Mixer() {
    stop_ = true;
    thread_.join();
  }
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;
  long bytes() const { return bytes_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(chunk_);
    while (!stop_) {
      int n = MOVARA_playAudio(mpeg_, buf.data(), chunk_);
      if (n > 0) bytes_ += n;
      else SDL_Delay(1);
    }
  }
  MOVARA* mpeg_;
  int chunk_;
  std::atomic<bool> stop_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

MOVARA* Open(const char* name, int sdl_audio) {
  MOVARA* mpeg = MOVARA_new(CorpusPath(name).c_str(), nullptr, sdl_audio);
  EXPECT_EQ(nullptr, MOVARA_error(mpeg)) << MOVARA_error(mpeg);
  return mpeg;
}

TEST_F(AudioDevice, DeleteWhileTheDecoderWaitsOnAFullRing) {
  for (int stop_first = 0; stop_first < 2; ++stop_first) {
    MOVARA* mpeg = Open(kLongMono, 0);
    MOVARA_play(mpeg);
    SDL_Delay(50);  // 16 frames decoded; the thread waits for a free cell
    if (stop_first) MOVARA_stop(mpeg);
    MOVARA_delete(mpeg);
  }
}

TEST_F(AudioDevice, StopSeekAndDeleteWhileTheMixerWaitsForFrames) {
  // A caller that asks for far more than the ring holds keeps waiting on an
  // empty ring while the decoder works.
  for (int round = 0; round < 4; ++round) {
    MOVARA* mpeg = Open(kLongMono, 0);
    MOVARA_play(mpeg);
    {
      Mixer mixer(mpeg, 1 << 20);
      SDL_Delay(static_cast<Uint32>(2 * round));
      if (round & 1) MOVARA_seek(mpeg, 1000);
      MOVARA_stop(mpeg);
      MOVARA_rewind(mpeg);
    }
    MOVARA_delete(mpeg);
  }
  // The device's own callback, deleted while it waits.
  for (int round = 0; round < 3; ++round) {
    MOVARA* mpeg = Open(kLongMono, 1);
    MOVARA_play(mpeg);
    SDL_Delay(static_cast<Uint32>(5 * round));
    MOVARA_delete(mpeg);
  }
}

TEST_F(AudioDevice, CommandsWithBothThreadsRunning) {
  SDL_Surface* screen = SDL_SetVideoMode(160, 120, 32, SDL_SWSURFACE);
  ASSERT_NE(screen, nullptr);
  MOVARA* mpeg = Open(kMovie, 1);  // the library opens the (dummy) device
  MOVARA_setdisplay(mpeg, screen, nullptr, nullptr);
  MOVARA_play(mpeg);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(mpeg));
  SDL_Delay(30);
  MOVARA_pause(mpeg);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(mpeg));
  SDL_Delay(10);
  MOVARA_pause(mpeg);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(mpeg));
  MOVARA_setvolume(mpeg, 30);
  SDL_Delay(20);
  MOVARA_seek(mpeg, 4000);
  SDL_Delay(20);
  MOVARA_stop(mpeg);
  MOVARA_play(mpeg);
  SDL_Delay(20);
  MOVARA_rewind(mpeg);
  MOVARA_play(mpeg);
  SDL_Delay(20);
  MOVARA_delete(mpeg);
}

TEST_F(AudioDevice, PlaysToTheEndOnTheDevice) {
  MOVARA* mpeg = Open("aud_mp2_ffmpeg_32k_mono_56.mp2", 1);  // 0.61 s
  MOVARA_play(mpeg);
  int waited = 0;
  while (MOVARA_status(mpeg) == MOVARA_STATUS_PLAYING && waited < 5000) {
    SDL_Delay(10);
    waited += 10;
  }
  MOVARA_Info info;
  MOVARA_getinfo(mpeg, &info);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(mpeg));
  EXPECT_EQ(17, info.audio_frame_number);
  EXPECT_GT(info.play_time, 0.3) << "the clock ran with the device";
  MOVARA_delete(mpeg);
}

std::atomic<int> g_shown{0};
void CountFrame(SDL_Surface*, int, int, unsigned, unsigned) { ++g_shown; }

// Plays the movie's video; `mix` is how the caller's mixer behaves.
// Returns the seconds until the video stopped, and the pictures shown.
enum class Mixing { kNone, kAllAtOnce, kAudioOff, kDevice, kDevicePaused };
double PlayVideo(Mixing mix, int* shown) {
  SDL_Surface* screen = SDL_SetVideoMode(160, 120, 32, SDL_SWSURFACE);
  EXPECT_NE(screen, nullptr);
  // With audio off the library still opens its (dummy) device; the
  // callback then mixes nothing and the video runs on its own.
  bool device = mix == Mixing::kAudioOff || mix == Mixing::kDevice || mix == Mixing::kDevicePaused;
  MOVARA* mpeg = Open(kMovie, device ? 1 : 0);
  if (mix == Mixing::kAudioOff) MOVARA_enableaudio(mpeg, 0);
  if (mix == Mixing::kDevicePaused) SDL_PauseAudio(1);  // the device takes no sound
  MOVARA_setdisplay(mpeg, screen, nullptr, CountFrame);
  g_shown = 0;
  Uint32 start = SDL_GetTicks();
  MOVARA_play(mpeg);
  if (mix == Mixing::kAllAtOnce) {
    uint8_t buf[4096];
    while (MOVARA_playAudio(mpeg, buf, sizeof buf) > 0) {
    }
  }
  // Without mixing the audio clock stands still: give it well past the
  // movie's length.
  Uint32 limit = mix == Mixing::kNone || mix == Mixing::kDevicePaused ? 600 : 3000;
  while (SDL_GetTicks() - start < limit && MOVARA_status(mpeg) == MOVARA_STATUS_PLAYING) SDL_Delay(5);
  double seconds = (SDL_GetTicks() - start) / 1000.0;
  *shown = g_shown;
  std::printf("mixing %d: %d pictures shown in %.3f s\n", static_cast<int>(mix), *shown, seconds);
  MOVARA_delete(mpeg);
  return seconds;
}

TEST_F(AudioDevice, VideoFollowsTheAudioClockOrTheWallClockWithoutAudio) {
  int shown = 0;
  // No sound mixed: the clock stays at the first stamp and the pictures wait.
  double t = PlayVideo(Mixing::kNone, &shown);
  EXPECT_LT(shown, 8) << "after " << t << " s; the wall clock would have shown all 13";
  // All the sound mixed at once: the clock runs ahead, late pictures drop.
  t = PlayVideo(Mixing::kAllAtOnce, &shown);
  EXPECT_LT(shown, 13);
  EXPECT_LT(t, 0.45);
  // No audio: the wall clock paces the 0.52 s of pictures.
  t = PlayVideo(Mixing::kAudioOff, &shown);
  EXPECT_GE(t, 0.45);
  EXPECT_GE(shown, 10);
  // The library's own (dummy) device: a paused device holds the pictures
  // back, a running one plays them in its time.
  t = PlayVideo(Mixing::kDevicePaused, &shown);
  EXPECT_LT(shown, 8) << "after " << t << " s";
  t = PlayVideo(Mixing::kDevice, &shown);
  EXPECT_GE(t, 0.4);
  EXPECT_GE(shown, 10);
}

// MOVARA_getinfo from the caller's thread while the video thread and a mixer
// (the caller's own, then the device's) play: what it reports must stay
// consistent (ThreadSanitizer watches the reads).
TEST_F(AudioDevice, InfoPolledWhileAudioAndVideoPlay) {
  for (int device = 0; device < 2; ++device) {
    SCOPED_TRACE(device ? "device" : "caller's mixer");
    SDL_Surface* screen = SDL_SetVideoMode(160, 120, 32, SDL_SWSURFACE);
    ASSERT_NE(screen, nullptr);
    MOVARA* mpeg = Open(kMovie, device);
    MOVARA_setdisplay(mpeg, screen, nullptr, nullptr);
    MOVARA_play(mpeg);
    int polls = 0, last_frame = 0, last_audio = 0;
    double last_time = 0;
    double best_fps = 0;
    {
      std::unique_ptr<Mixer> mixer(device ? nullptr : new Mixer(mpeg));
      Uint32 start = SDL_GetTicks();
      while (SDL_GetTicks() - start < 3000 && MOVARA_status(mpeg) == MOVARA_STATUS_PLAYING) {
        MOVARA_Info info;
        MOVARA_getinfo(mpeg, &info);
        ++polls;
        ASSERT_EQ(160, info.width);
        ASSERT_GE(info.frame_number, last_frame);
        ASSERT_GE(info.audio_frame_number, last_audio);
        ASSERT_TRUE(info.frames_per_second >= 0 && std::isfinite(info.frames_per_second)) << info.frames_per_second;
        ASSERT_TRUE(info.play_time >= 0 && info.play_time < 2) << info.play_time;
        ASSERT_GE(info.play_time, last_time) << "the clock ran backwards";
        last_time = info.play_time;
        last_frame = info.frame_number;
        last_audio = info.audio_frame_number;
        if (info.frames_per_second > best_fps) best_fps = info.frames_per_second;
      }
    }
    MOVARA_Info done;
    MOVARA_getinfo(mpeg, &done);
    std::printf("%d polls, frame %d, audio frame %d, %.1f fps at best, %.1f fps at the end\n", polls,
                done.frame_number, done.audio_frame_number, best_fps, done.frames_per_second);
    EXPECT_GT(polls, 10);
    EXPECT_GE(done.frame_number, 10);
    EXPECT_GT(last_audio, 0);
    // 25 pictures a second, faster while a mixer runs ahead of real time
    // (late ones are dropped but still counted).
    EXPECT_GT(best_fps, 10);
    EXPECT_GT(done.frames_per_second, 10) << "after the video ended";
    MOVARA_delete(mpeg);
  }
}

// A skip while the video thread plays a raw video stream: the decoder moves
// ahead on the caller's thread only with its own thread stopped, and plays
// on after it.
TEST_F(AudioDevice, SkipWhileTheVideoPlays) {
  SDL_Surface* screen = SDL_SetVideoMode(160, 120, 32, SDL_SWSURFACE);
  ASSERT_NE(screen, nullptr);
  MOVARA* mpeg = Open("vid_160x120_25_ipb_bf2.m1v", 0);  // 12 pictures at 25 Hz
  MOVARA_setdisplay(mpeg, screen, nullptr, nullptr);
  MOVARA_play(mpeg);
  SDL_Delay(60);
  MOVARA_skip(mpeg, 0.2f);
  EXPECT_EQ(MOVARA_STATUS_PLAYING, MOVARA_status(mpeg));
  for (int waited = 0; waited < 3000 && MOVARA_status(mpeg) == MOVARA_STATUS_PLAYING; waited += 5) SDL_Delay(5);
  MOVARA_Info info;
  MOVARA_getinfo(mpeg, &info);
  EXPECT_EQ(12, info.frame_number);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(mpeg));
  MOVARA_delete(mpeg);
}

}  // namespace
