// The video decoder against the independent reference decodes of the corpus.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/cpu.h"
#include "video_util.h"

namespace {

using movara_test::Bytes;
using movara_test::Corpus;
using movara_test::VideoFixture;

struct StreamCase {
  const char* file;
  const char* reference;
  int frames;
};

class CorpusVideoTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CorpusVideoTest, MatchesTheReferenceDecode) {
  MOVARA_NEED_CORPUS();
  const StreamCase& c = GetParam();
  VideoFixture f(Corpus(c.file));
  ASSERT_TRUE(f.DecodeAll());
  Bytes ref = Corpus(c.reference);
  const size_t frame_bytes = size_t(f.out.width) * f.out.height * 3 / 2;
  ASSERT_EQ(ref.size(), frame_bytes * c.frames);
  ASSERT_EQ(size_t(c.frames), f.out.frames.size());
  double lowest = 99;
  int worst = 0;
  for (int i = 0; i < c.frames; ++i) {
    auto d = movara_test::Compare(f.out.frames[i], ref.data() + i * frame_bytes, frame_bytes);
    EXPECT_GE(d.psnr, 48.0) << "frame " << i;
    EXPECT_LE(d.max_diff, 8) << "frame " << i;
    if (d.psnr < lowest) lowest = d.psnr;
    if (d.max_diff > worst) worst = d.max_diff;
  }
  std::printf("%s: %d frames, lowest PSNR %.2f dB, max diff %d\n", c.file, c.frames, lowest, worst);
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, CorpusVideoTest,
    ::testing::Values(StreamCase{"vid_176x144_30_ionly_q2.m1v", "vid_176x144_30_ionly_q2.yuv420p", 4},
                      StreamCase{"vid_208x160_24_ip_scroll.m1v", "vid_208x160_24_ip_scroll.yuv420p", 7},
                      StreamCase{"vid_160x120_25_ipb_bf2.m1v", "vid_160x120_25_ipb_bf2.yuv420p", 12},
                      StreamCase{"vid_240x176_25_ipbb_cgop.m1v", "vid_240x176_25_ipbb_cgop.yuv420p", 7},
                      StreamCase{"sys_352x240_2997_ionly_mp2m48.mpg", "sys_352x240_2997_ionly_mp2m48.yuv420p", 3},
                      StreamCase{"sys_200x150_23976_ip_mp2s32.mpg", "sys_200x150_23976_ip_mp2s32.yuv420p", 8},
                      StreamCase{"sys_160x120_25_ipb_mp2s44.mpg", "sys_160x120_25_ipb_mp2s44.yuv420p", 13},
                      StreamCase{"sys_176x144_30_ipb_mp3j44.mpg", "sys_176x144_30_ipb_mp3j44.yuv420p", 10}),
    [](const auto& param_info) { return movara_test::TestName(param_info.param.file); });

}  // namespace

namespace {

TEST(VideoTest, RewindAndSeekReproduceTheFrames) {
  MOVARA_NEED_CORPUS();
  Bytes file = Corpus("vid_160x120_25_ipb_bf2.m1v");
  VideoFixture f(file);
  ASSERT_TRUE(f.DecodeAll());
  auto first = f.out.frames;
  ASSERT_EQ(12u, first.size());

  // Rewind: the whole stream again, frame for frame.
  f.out.frames.clear();
  ASSERT_TRUE(f.system->SeekBytes(0));
  f.channel->NextPacket(true);
  f.video->Rewind();
  f.video->DecodeToEnd();
  EXPECT_EQ(first, f.out.frames);

  // Seek into the first group: decoding resumes at the second group (display
  // frame 9) and gives the same pictures; the B-pictures that refer back
  // across the group are not decodable and are left out.
  size_t second_gop = 0;
  for (size_t i = 4, seen = 0; i + 3 < file.size(); ++i) {
    if (file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 1 && file[i + 3] == 0xB8 && ++seen == 2) {
      second_gop = i;
      break;
    }
  }
  ASSERT_GT(second_gop, 0u);
  f.out.frames.clear();
  ASSERT_TRUE(f.system->SeekBytes(static_cast<int>(second_gop) - 100));
  f.channel->NextPacket(true);
  f.video->Rewind();
  f.video->DecodeToEnd();
  ASSERT_EQ(3u, f.out.frames.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[9 + i], f.out.frames[i]) << "frame " << 9 + i;
}

TEST(VideoTest, EveryKernelSetDecodesTheSameFrames) {
  MOVARA_NEED_CORPUS();
  Bytes file = Corpus("vid_240x176_25_ipbb_cgop.m1v");
  std::vector<std::vector<Bytes>> results;
  for (unsigned mask : {0u, unsigned{movara::detail::kCpuSse2}, ~0u}) {
    movara::detail::SetCpuFlagsMask(mask);
    VideoFixture f(file);
    ASSERT_TRUE(f.DecodeAll());
    results.push_back(f.out.frames);
  }
  movara::detail::SetCpuFlagsMask(~0u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(VideoTest, DamagedSlicesAreConcealedNotFatal) {
  MOVARA_NEED_CORPUS();
  // Bytes flipped inside the picture data: decoding goes on at the next
  // slice, every frame still comes out, and nothing outside the frame
  // buffers is touched (the sanitizers see to that).
  Bytes file = Corpus("vid_208x160_24_ip_scroll.m1v");
  for (size_t i = 200; i < file.size(); i += 97) file[i] ^= 0x5A;
  VideoFixture f(file);
  ASSERT_TRUE(f.DecodeAll());
  EXPECT_GE(f.out.frames.size(), 5u);
}

TEST(VideoTest, StreamWithoutSequenceHeaderFirstIsRefused) {
  MOVARA_NEED_CORPUS();
  MOVARA_NEED_HEADLESS_VIDEO();
  // A video stream that begins with a group header (the sequence header
  // comes later), muxed so that the demultiplexer passes it on as it is.
  Bytes file = Corpus("vid_176x144_30_ionly_q2.m1v");
  size_t gop = 0;
  while (!(file[gop] == 0 && file[gop + 1] == 0 && file[gop + 2] == 1 && file[gop + 3] == 0xB8)) ++gop;
  Bytes tail(file.begin() + gop, file.end());
  tail.insert(tail.end(), file.begin(), file.begin() + gop);
  VideoFixture f(movara_test::Mux({{0xE0, &tail, 0.1}}, 2000));
  ASSERT_NE(f.video, nullptr);
  EXPECT_FALSE(f.video->SetDisplay(nullptr, nullptr, nullptr));
  EXPECT_STREQ("Not an MPEG video stream", f.video->ErrorText());
  EXPECT_EQ(-1, f.video->Status());
}

}  // namespace

namespace {

// A master clock that runs far ahead of the video.
class AheadClock final : public movara::detail::MPEGaudioaction {
 public:
  double Clock() override { return 100.0; }
  void Play() override {}
  void Stop() override {}
  void Rewind() override {}
  void ResyncClock(double) override {}
  void Skip(float) override {}
  int Status() override { return 1; }
  bool DescribeAudio(movara::detail::MPEG_AudioInfo*) override { return true; }
  void SetVolume(int) override {}
};

TEST(VideoTest, LateVideoDropsFramesButKeepsCounting) {
  MOVARA_NEED_CORPUS();
  VideoFixture f(Corpus("vid_160x120_25_ipb_bf2.m1v"));
  AheadClock clock;
  f.video->SetFreeRunning(false);
  f.video->SetClockSource(&clock);
  ASSERT_TRUE(f.DecodeAll());
  EXPECT_EQ(12, f.video->state()->current_frame);
  EXPECT_LT(f.out.frames.size(), 6u) << "most frames are dropped, up to four at a time";
  EXPECT_GE(f.out.frames.size(), 2u);
  EXPECT_NEAR(12 / 25.0, f.video->Clock(), 1e-9);
}

TEST(VideoTest, SkipDecodesAheadAndRestartsTheClock) {
  MOVARA_NEED_CORPUS();
  MOVARA_NEED_HEADLESS_VIDEO();
  VideoFixture f(Corpus("vid_160x120_25_ipb_bf2.m1v"));
  ASSERT_TRUE(f.video->SetDisplay(nullptr, nullptr, nullptr));
  f.video->Skip(0.2f);  // five frames at 25 per second
  EXPECT_EQ(5, f.video->state()->current_frame);
  EXPECT_EQ(0.0, f.video->Clock());
  EXPECT_TRUE(f.out.frames.empty()) << "skipped frames are not shown";
  f.video->DecodeToEnd();
  ASSERT_EQ(7u, f.out.frames.size());
  VideoFixture whole(Corpus("vid_160x120_25_ipb_bf2.m1v"));
  ASSERT_TRUE(whole.DecodeAll());
  EXPECT_EQ(whole.out.frames[5], f.out.frames[0]);
}

}  // namespace
