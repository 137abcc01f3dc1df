// The audio clock with its tick count moved by hand: wrapping, standing
// still, read before the mixer's own reading or far after it, the clock
// never runs backwards and never leaps.
#include <gtest/gtest.h>

#include <atomic>

#include "audio/audio_clock.h"
#include "audio/audio_decoder.h"
#include "audio_test_util.h"
#include "demux/mpeg_system.h"

namespace {

using movara::detail::AudioClock;

std::atomic<Uint32> g_ticks{0};
Uint32 Ticks() { return g_ticks; }

struct ClockCase {
  const char* name;
  Uint32 mixed_at;  // ticks when the mixer took its block
  Uint32 read_at;   // ticks when the clock is read
  double expected;  // seconds: base 2, block 0.1
};

class AudioClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AudioClockTest, ReadsTheBasePlusTheTimeIntoTheBlock) {
  const ClockCase& c = GetParam();
  AudioClock clock;
  clock.set_tick_source(Ticks);
  clock.Resync(2.0);
  g_ticks = c.mixed_at;
  clock.Mixed(0, 0.1);
  g_ticks = c.read_at;
  EXPECT_NEAR(c.expected, clock.Now(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, AudioClockTest,
    ::testing::Values(ClockCase{"into_the_block", 1000, 1040, 2.04}, ClockCase{"same_tick", 1000, 1000, 2.0},
                      // The counter was 0 when read and 1 when mixed (the mixer
                      // ran in the first millisecond): once 4294967 s late.
                      ClockCase{"read_one_tick_before", 1, 0, 2.0},
                      ClockCase{"read_long_before", 5000, 10, 2.0},
                      ClockCase{"counter_wrapped", 0xFFFFFFF0u, 0x18, 2.04},
                      ClockCase{"past_the_block", 1000, 900000, 2.1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AudioClockTest, NeverRunsBackwardsBetweenResyncs) {
  AudioClock clock;
  clock.set_tick_source(Ticks);
  g_ticks = 100;
  clock.Resync(1.0);
  EXPECT_EQ(1.0, clock.Now()) << "stands at the base until the mixer starts";
  clock.Mixed(0, 0.2);
  g_ticks = 250;
  EXPECT_NEAR(1.15, clock.Now(), 1e-9);
  // The next block is shorter than the time already shown, and the counter
  // stepped back: the clock holds still rather than going back.
  g_ticks = 200;
  clock.Mixed(0.05, 0.05);
  EXPECT_NEAR(1.15, clock.Now(), 1e-9);
  g_ticks = 300;
  EXPECT_NEAR(1.15, clock.Now(), 1e-9);
  clock.Mixed(0.2, 0.2);
  g_ticks = 310;
  EXPECT_NEAR(1.26, clock.Now(), 1e-9);
  // A seek may take it back.
  clock.Resync(0.5);
  EXPECT_EQ(0.5, clock.Now());
}

// The decoder's clock through its mixer, with the counter at 0 all along:
// the mixer's reading and every later one fall in the same millisecond.
TEST(AudioClockTest, TheDecodersClockStaysSmallWhenTheCounterStandsAtZero) {
  MOVARA_NEED_CORPUS();
  movara_test::Bytes data = movara_test::Corpus("l2-fl13.bit");
  // Declared first, closed last: the decoder's thread reads through the
  // demultiplexer from the source until the decoder is gone.
  struct Source {
    SDL_RWops* rw;
    ~Source() { SDL_RWclose(rw); }
  } source{SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()))};
  movara::detail::MPEGsystem system(source.rw);
  movara::detail::MPEGchannel* channel = system.FindStream(0xC0);
  ASSERT_NE(nullptr, channel);
  channel->NextPacket(true);
  movara::detail::MPEGaudio audio(channel, false);
  g_ticks = 0;
  audio.set_tick_source(Ticks);
  audio.Play();
  uint8_t buf[4096] = {};
  double last = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_GT(audio.PlayAudio(buf, sizeof buf), 0);
    double t = audio.Clock();
    EXPECT_GE(t, last);
    EXPECT_LT(t, 1.0);
    last = t;
  }
  // 4 of the 6 blocks have played (the first starts the clock, the last is
  // playing): 4 * 4096 bytes at 32000 mono 16-bit samples a second.
  EXPECT_NEAR(4 * 4096 / 64000.0, last, 1e-9);
}

}  // namespace
