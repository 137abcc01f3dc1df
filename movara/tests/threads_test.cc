// Two players in one process at once: each with its own decode, video and
// mixer threads, sharing nothing but the library's read-only tables. Run
// under the thread sanitizer too (-DSANITIZE_THREAD=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "audio_test_util.h"

namespace {

using namespace movara_test;

const char kMovie[] = "sys_160x120_25_ipb_mp2s44.mpg";  // 13 pictures, 0.52 s of sound

// What one player made of the movie on its own thread: a checksum per
// picture shown (stepped with MOVARA_renderFrame) and every sample mixed.
struct Result {
  std::vector<uint32_t> pictures;
  Pcm sound;
};

// The display callback has no user data: the surface tells the players apart.
struct Shown {
  SDL_Surface* surface;
  std::vector<uint32_t>* pictures;
};
std::atomic<Shown*> g_shown[2];

uint32_t Checksum(const SDL_Surface* s) {
  uint32_t h = 2166136261u;
  const auto* p = static_cast<const uint8_t*>(s->pixels);
  for (int i = 0; i < s->h * s->pitch; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void Record(SDL_Surface* surface, int, int, unsigned, unsigned) {
  for (auto& slot : g_shown) {
    Shown* s = slot;
    if (s && s->surface == surface) s->pictures->push_back(Checksum(surface));
  }
}

Result Decode(const Bytes& movie, int slot) {
  Result r;
  SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 160, 120, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  EXPECT_NE(nullptr, surface);
  if (!surface) return r;
  Shown shown{surface, &r.pictures};
  g_shown[slot] = &shown;
  MOVARA* video = MOVARA_new_data(const_cast<uint8_t*>(movie.data()), static_cast<int>(movie.size()), nullptr, 0);
  MOVARA_enableaudio(video, 0);
  MOVARA_setdisplay(video, surface, nullptr, Record);
  for (int n = 0; n < 1000; ++n) {
    MOVARA_renderFrame(video, n);
    MOVARA_Info info;
    MOVARA_getinfo(video, &info);
    if (info.frame_number <= n) break;
  }
  MOVARA_delete(video);
  g_shown[slot] = nullptr;
  SDL_FreeSurface(surface);
  MOVARA* audio = MOVARA_new_data(const_cast<uint8_t*>(movie.data()), static_cast<int>(movie.size()), nullptr, 0);
  r.sound = MixAll(audio);
  MOVARA_delete(audio);
  return r;
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MOVARA_NEED_CORPUS();
    MOVARA_NEED_HEADLESS_VIDEO();
    ASSERT_EQ(0, SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  }
  void TearDown() override { SDL_Quit(); }
};

TEST_F(ThreadsTest, TwoPlayersDecodeAtOnceAsEachDoesAlone) {
  Bytes movie = Corpus(kMovie);
  Result alone = Decode(movie, 0);
  ASSERT_EQ(13u, alone.pictures.size());
  ASSERT_FALSE(alone.sound.empty());
  Result both[2];
  std::thread other([&] { both[1] = Decode(movie, 1); });
  both[0] = Decode(movie, 0);
  other.join();
  for (const Result& r : both) {
    EXPECT_EQ(alone.pictures, r.pictures);
    EXPECT_EQ(alone.sound, r.sound);
  }
}

// Two players playing on their own threads, each mixed by a caller thread
// of its own, polled and deleted from the main thread.
TEST_F(ThreadsTest, TwoPlayersPlayAtOnce) {
  Bytes movie = Corpus(kMovie);
  SDL_Surface* surfaces[2];
  MOVARA* players[2];
  std::vector<uint32_t> pictures[2];
  Shown shown[2];
  for (int i = 0; i < 2; ++i) {
    surfaces[i] = SDL_CreateRGBSurface(SDL_SWSURFACE, 160, 120, 32, 0xFF0000, 0xFF00, 0xFF, 0);
    ASSERT_NE(nullptr, surfaces[i]);
    shown[i] = {surfaces[i], &pictures[i]};
    g_shown[i] = &shown[i];
    players[i] = MOVARA_new_data(movie.data(), static_cast<int>(movie.size()), nullptr, 0);
    ASSERT_EQ(nullptr, MOVARA_error(players[i]));
    SDL_AudioSpec spec{};
    ASSERT_TRUE(MOVARA_wantedSpec(players[i], &spec));
    MOVARA_actualSpec(players[i], &spec);
    MOVARA_setdisplay(players[i], surfaces[i], nullptr, Record);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> mixers;
  for (MOVARA* p : players) MOVARA_play(p);
  for (MOVARA* p : players) {
    mixers.emplace_back([p, &stop] {
      std::vector<uint8_t> buf(4096);
      while (!stop) {
        std::fill(buf.begin(), buf.end(), 0);
        if (MOVARA_playAudio(p, buf.data(), static_cast<int>(buf.size())) <= 0) SDL_Delay(1);
      }
    });
  }
  // However slow the machine, both end: the mixers run ahead of real time
  // and late pictures are dropped.
  for (int waited = 0; waited < 20000; waited += 5) {
    if (MOVARA_status(players[0]) != MOVARA_STATUS_PLAYING && MOVARA_status(players[1]) != MOVARA_STATUS_PLAYING) break;
    MOVARA_Info info;
    MOVARA_getinfo(players[waited / 5 % 2], &info);
    EXPECT_LT(info.play_time, 2.0);
    SDL_Delay(5);
  }
  stop = true;
  for (std::thread& t : mixers) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(players[i]));
    MOVARA_Info info;
    MOVARA_getinfo(players[i], &info);
    EXPECT_EQ(13, info.frame_number) << "pictures shown or dropped";
    MOVARA_delete(players[i]);
    g_shown[i] = nullptr;
    EXPECT_FALSE(pictures[i].empty());
    SDL_FreeSurface(surfaces[i]);
  }
}

}  // namespace
