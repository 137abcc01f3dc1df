// The audio frontend: adapting to the device, volume, skipping, rate
// changes, and damaged frames, checked against the decoder's own clean
// output (itself checked against references in audio_accuracy_test).
#include <gtest/gtest.h>

#include <cstdio>

#include "audio/audio_decoder.h"
#include "audio/mix.h"
#include "audio_test_util.h"
#include "demux/mpeg_system.h"

namespace {

using namespace movara_test;
using movara::detail::MPEGaudio;
using movara::detail::MPEGchannel;
using movara::detail::MPEGsystem;

const char kStereo44[] = "aud_mp2_ffmpeg_44k_stereo_192.mp2";  // 20 frames
const char kMono32[] = "aud_mp2_ffmpeg_32k_mono_56.mp2";       // 17 frames of 252 bytes
const char kJoint48[] = "aud_mp2_twolame_48k_joint_128_crc.mp2";  // 21 frames
const char kLayer1Mono[] = "l1-fl4.bit";  // 49 frames of 48 bytes
const char kLayer2Mono[] = "l2-fl13.bit";  // 49 frames, 32 kHz mono

Pcm MixBytes(const Bytes& data, const SDL_AudioSpec* actual = nullptr, int volume = -1) {
  MOVARA* mpeg = MOVARA_new_data(const_cast<uint8_t*>(data.data()), static_cast<int>(data.size()), nullptr, 0);
  if (volume >= 0) MOVARA_setvolume(mpeg, volume);
  Pcm out = MixAll(mpeg, actual);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(mpeg)) << "stopped once everything was mixed";
  MOVARA_delete(mpeg);
  return out;
}

SDL_AudioSpec Device(int freq, int channels, Uint16 format = AUDIO_S16LSB) {
  SDL_AudioSpec s{};
  s.freq = freq;
  s.channels = static_cast<Uint8>(channels);
  s.format = format;
  s.samples = 4096;
  return s;
}

// The decoder on the stream's audio channel, without the player.
struct Direct {
  explicit Direct(const Bytes& data) {
    rw = SDL_RWFromConstMem(data.data(), static_cast<int>(data.size()));
    system = new MPEGsystem(rw);
    for (int i = 0; i < system->StreamCount(); ++i) {
      MPEGchannel* s = system->Stream(i);
      if (s->id() == 0xC0) channel = s;
    }
    if (channel) {
      channel->NextPacket(true);
      audio = new MPEGaudio(channel, false);
    }
  }
  ~Direct() {
    delete audio;
    delete system;
    SDL_RWclose(rw);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
  SDL_RWops* rw;
  MPEGsystem* system;
  MPEGchannel* channel = nullptr;
  MPEGaudio* audio = nullptr;
};

struct DeviceCase {
  const char* name;
  const char* file;
  SDL_AudioSpec device;
  bool mono, stereo, half, swap;
  double bytes_per_second;
};

class AudioDeviceTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(AudioDeviceTest, AdaptsToTheDevice) {
  MOVARA_NEED_CORPUS();
  const DeviceCase& c = GetParam();
  Direct d(Corpus(c.file));
  ASSERT_NE(d.audio, nullptr);
  d.audio->ActualSpec(&c.device);
  EXPECT_EQ(c.mono, d.audio->force_to_mono());
  EXPECT_EQ(c.stereo, d.audio->force_to_stereo());
  EXPECT_EQ(c.half, d.audio->half_rate());
  EXPECT_EQ(c.swap, d.audio->swap_bytes());
  EXPECT_EQ(c.bytes_per_second, d.audio->bytes_per_second());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AudioDeviceTest,
    ::testing::Values(DeviceCase{"stereo_on_mono_half_rate", kStereo44, Device(22050, 1), true, false, true, false,
                                 2.0 * 22050},
                      DeviceCase{"big_endian", kStereo44, Device(44100, 2, AUDIO_S16MSB), false, false, false, true,
                                 4.0 * 44100},
                      DeviceCase{"mono_on_stereo", kMono32, Device(32000, 2), false, true, false, false, 4.0 * 32000},
                      DeviceCase{"eight_bit_only_warns", kMono32, Device(32000, 1, AUDIO_U8), false, false, false,
                                 false, 32000.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AudioDecoderTest, DeviceAdaptationsChangeTheSamplesAsTheyShould) {
  MOVARA_NEED_CORPUS();
  Bytes stereo = Corpus(kStereo44);
  Pcm full = MixBytes(stereo);
  ASSERT_EQ(full.size(), 20u * 2304);

  // Mono at half the rate: the left channel's every second sample, exactly
  // (the half-rate synthesis computes the even outputs of the full one).
  SDL_AudioSpec half = Device(22050, 1);
  Pcm small = MixBytes(stereo, &half);
  ASSERT_EQ(small.size(), full.size() / 4);
  for (size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], full[4 * i]) << i;

  SDL_AudioSpec msb = Device(44100, 2, AUDIO_S16MSB);
  Pcm swapped = MixBytes(stereo, &msb);
  ASSERT_EQ(swapped.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    uint16_t v = static_cast<uint16_t>(full[i]);
    ASSERT_EQ(static_cast<uint16_t>(swapped[i]), static_cast<uint16_t>((v >> 8) | (v << 8))) << i;
  }

  Bytes mono = Corpus(kMono32);
  Pcm one = MixBytes(mono);
  SDL_AudioSpec two = Device(32000, 2);
  Pcm doubled = MixBytes(mono, &two);
  ASSERT_EQ(doubled.size(), 2 * one.size());
  for (size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(doubled[2 * i], one[i]);
    ASSERT_EQ(doubled[2 * i + 1], one[i]);
  }
}

TEST(AudioDecoderTest, VolumeScalesTheMixAndIgnoresValuesOutOfRange) {
  MOVARA_NEED_CORPUS();
  Bytes stereo = Corpus(kStereo44);
  Pcm full = MixBytes(stereo);
  Pcm silent = MixBytes(stereo, nullptr, 0);
  ASSERT_EQ(silent.size(), full.size());
  for (int16_t s : silent) ASSERT_EQ(s, 0);
  Pcm halfway = MixBytes(stereo, nullptr, 50);  // mixer volume 64 of 128
  ASSERT_EQ(halfway.size(), full.size());
  for (size_t i = 0; i < full.size(); ++i) ASSERT_EQ(halfway[i], full[i] * 64 / 128) << i;
  EXPECT_EQ(MixBytes(stereo, nullptr, 101), full);
  EXPECT_EQ(MixBytes(stereo, nullptr, 100), full);
}

TEST(AudioDecoderTest, OddMixerRequestsKeepTheSamplesInStep) {
  MOVARA_NEED_CORPUS();
  Bytes stereo = Corpus(kStereo44);
  Pcm full = MixBytes(stereo);
  MOVARA* mpeg = MOVARA_new_data(stereo.data(), static_cast<int>(stereo.size()), nullptr, 0);
  Pcm odd = MixAll(mpeg, nullptr, 4099);  // 3 bytes past whole stereo samples
  MOVARA_delete(mpeg);
  EXPECT_EQ(odd, full);
}

TEST(AudioDecoderTest, SkipDropsWholeFramesOfTheGivenDuration) {
  MOVARA_NEED_CORPUS();
  Bytes mono = Corpus(kLayer2Mono);
  MOVARA* mpeg = MOVARA_new_data(mono.data(), static_cast<int>(mono.size()), nullptr, 0);
  MOVARA_skip(mpeg, 1.0f);  // 1152 / 32000 s per frame: 28 frames
  Pcm rest = MixAll(mpeg);
  MOVARA_delete(mpeg);
  EXPECT_EQ(rest.size(), (49u - 28u) * 1152u);
}

TEST(AudioDecoderTest, TheFirstFrameAfterARateChangeIsDropped) {
  MOVARA_NEED_CORPUS();
  Bytes both = Corpus(kJoint48);
  Bytes mono = Corpus(kMono32);
  both.insert(both.end(), mono.begin(), mono.end());
  Pcm out = MixBytes(both);
  // The device stays stereo: the mono frames come out doubled.
  EXPECT_EQ(out.size(), 21u * 2304u + 16u * 2304u);
}

// A damaged frame is skipped and the rest still plays.
struct DamageCase {
  const char* name;
  const char* file;
  size_t frame_bytes;
  int frame;  // which frame is damaged
  int at;     // first of 8 bytes of the frame set to `value`; 2: only the
              // bit rate index is set to 15; -1: the stream is cut there
  uint8_t value;
  int lost_frames;
  int samples_per_frame;
};

class AudioDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(AudioDamageTest, SkipsTheBadFrame) {
  MOVARA_NEED_CORPUS();
  const DamageCase& c = GetParam();
  Bytes clean = Corpus(c.file);
  Bytes bad = clean;
  size_t start = c.frame * c.frame_bytes;
  if (c.at < 0) {
    bad.resize(start + 20);  // cut inside the frame
  } else if (c.at == 2) {
    bad[start + 2] = static_cast<uint8_t>(clean[start + 2] | 0xF0);
  } else {
    for (int i = 0; i < 8; ++i) bad[start + c.at + i] = c.value;
  }
  Pcm want = MixBytes(clean);
  Pcm got = MixBytes(bad);
  size_t frames = want.size() / c.samples_per_frame;
  size_t kept = c.at < 0 ? c.frame : frames - c.lost_frames;
  EXPECT_EQ(got.size(), kept * c.samples_per_frame);
  // Everything before the damage is untouched.
  size_t before = c.frame * c.samples_per_frame;
  ASSERT_GE(got.size(), before);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + before, got.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AudioDamageTest,
    ::testing::Values(
        // Layer I allocation 15 is forbidden: the first nibble of the body.
        DamageCase{"layer1_forbidden_allocation", kLayer1Mono, 48, 10, 4, 0xFF, 1, 384},
        // Allocations all at their maximum ask for more bits than the frame has.
        DamageCase{"layer2_allocation_beyond_the_frame", kMono32, 252, 3, 4, 0xFF, 1, 1152},
        DamageCase{"bad_bit_rate_index", kLayer1Mono, 48, 5, 2, 0xFF, 1, 384},
        DamageCase{"truncated_last_frame", kLayer1Mono, 48, 48, -1, 0, 1, 384}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AudioDecoderTest, TheErroneousConformanceStreamDoesNotHurt) {
  MOVARA_NEED_CORPUS();
  Pcm out = MixFile(CorpusPath("ILL2_mono.bit"));
  Difference d = Compare(out, ToPcm(Corpus("ILL2_mono.pcm")));
  std::printf("ILL2_mono.bit: %zu samples (the reference decoder made 1152), rms %.4f LSB max %d\n", out.size(),
              d.rms, d.max);
  EXPECT_LE(out.size(), 1152u);
}

}  // namespace

// With SDL's audio up but no device open (a caller writing the sound to a
// file, say), SDL's mixer has no format to mix in; the library mixes
// itself, at the volume set, and adds to what the buffer holds.
TEST(AudioDecoderTest, CallerMixesWithoutAnOpenDevice) {
  MOVARA_NEED_CORPUS();
  MOVARA_NEED_HEADLESS_AUDIO();
  ASSERT_EQ(0, SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();
  Bytes stereo = Corpus(kStereo44);
  Pcm ref = ToPcm(Corpus("aud_mp2_ffmpeg_44k_stereo_192.mpg123.s16le"));
  Pcm full = MixBytes(stereo);
  Pcm halfway = MixBytes(stereo, nullptr, 50);
  SDL_Quit();
  ASSERT_EQ(full.size(), ref.size());
  Difference d = Compare(full, ref);
  EXPECT_LE(d.rms, 0.35);
  EXPECT_LE(d.max, 2);
  ASSERT_EQ(halfway.size(), ref.size());
  Pcm ref_half(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) ref_half[i] = static_cast<int16_t>(ref[i] * 64 / 128);
  EXPECT_LE(Compare(halfway, ref_half).max, 2);
}

TEST(AudioMixTest, AddsAtTheVolumeAndSaturates) {
  using movara::detail::MixS16;
  // Little-endian: 1000, -1000, 30000, -30000, and an odd byte left alone.
  const uint8_t src[] = {0xE8, 0x03, 0x18, 0xFC, 0x30, 0x75, 0xD0, 0x8A, 0x55};
  uint8_t dst[] = {0x0A, 0x00, 0x0A, 0x00, 0x30, 0x75, 0xD0, 0x8A, 0x77};
  MixS16(dst, src, sizeof src, 64, false);
  auto at = [&](int i) { return static_cast<int16_t>(dst[2 * i] | (dst[2 * i + 1] << 8)); };
  EXPECT_EQ(10 + 500, at(0));
  EXPECT_EQ(10 - 500, at(1));
  EXPECT_EQ(32767, at(2));
  EXPECT_EQ(-32768, at(3));
  EXPECT_EQ(0x77, dst[8]);
  // Big-endian samples (a device that wants them so), full volume.
  const uint8_t be_src[] = {0x03, 0xE8};
  uint8_t be_dst[] = {0x00, 0x01};
  MixS16(be_dst, be_src, 2, 128, true);
  EXPECT_EQ(0x03, be_dst[0]);
  EXPECT_EQ(0xE9, be_dst[1]);
  uint8_t untouched[] = {1, 2};
  MixS16(untouched, be_src, 2, 0, true);
  EXPECT_EQ(1, untouched[0]);
}
