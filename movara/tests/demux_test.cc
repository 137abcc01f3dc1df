// The demultiplexer against the corpus and against streams muxed here.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "demux/mpeg_system.h"
#include "test_util.h"

namespace {

using movara::detail::AudioFrameAt;
using movara::detail::AudioFrameFacts;
using movara::detail::MPEGchannel;
using movara::detail::MPEGsystem;
using movara_test::Bytes;
using movara_test::Corpus;
using movara_test::Drain;

// A system over a copy of `bytes`; the data source lives as long as it.
struct Demux {
  explicit Demux(const Bytes& bytes) : data(bytes) {
    rw = SDL_RWFromMem(data.data(), static_cast<int>(data.size()));
    system = std::make_unique<MPEGsystem>(rw);
  }
  ~Demux() {
    system.reset();
    SDL_RWclose(rw);
  }
  MPEGchannel* Start(uint8_t id) {
    MPEGchannel* c = system->FindStream(id);
    if (c) c->NextPacket(true);
    return c;
  }
  Bytes data;
  SDL_RWops* rw;
  std::unique_ptr<MPEGsystem> system;
};

int CountCodes(const Bytes& b, uint8_t code) {
  int n = 0;
  for (size_t i = 0; i + 3 < b.size(); ++i) n += b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code;
  return n;
}

// Walks a chain of audio frames; the count, or -1 if the chain breaks.
int CountFrames(const Bytes& b) {
  size_t at = 0;
  int n = 0, free_size = 0;
  while (at + 4 <= b.size()) {
    AudioFrameFacts f;
    if (!AudioFrameAt(b.data() + at, static_cast<int>(b.size() - at), &f, free_size)) return -1;
    free_size = f.free_size;
    at += f.length;
    ++n;
  }
  return at == b.size() ? n : -1;
}

struct CorpusCase {
  const char* file;
  bool audio, video;
  int frames;           // pictures in the video stream
  int audio_frames;     // frames in the audio stream
  double duration;      // what the estimate should give
  double tolerance;
};

class CorpusDemuxTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusDemuxTest, FindsStreamsAndTheirBytes) {
  MOVARA_NEED_CORPUS();
  const CorpusCase& c = GetParam();
  Bytes file = Corpus(c.file);
  ASSERT_FALSE(file.empty());
  Demux d(file);
  EXPECT_FALSE(d.system->HasError()) << d.system->ErrorText();
  EXPECT_EQ(d.system->SizeInBytes(), static_cast<int>(file.size()));
  EXPECT_NEAR(d.system->DurationSeconds(), c.duration, c.tolerance);
  MPEGchannel* video = d.Start(0xE0);
  MPEGchannel* audio = d.Start(0xC0);
  ASSERT_EQ(video != nullptr, c.video);
  ASSERT_EQ(audio != nullptr, c.audio);
  if (video) {
    Bytes v = Drain(video);
    EXPECT_TRUE(video->AtEnd());
    ASSERT_GE(v.size(), 8u);
    EXPECT_EQ(0xB3, v[3]);
    EXPECT_EQ(c.frames, CountCodes(v, 0x00));
    EXPECT_EQ(1, CountCodes(v, 0xB3) >= 1);
    if (!c.audio) {
      EXPECT_EQ(v, file) << "a raw stream passes through whole";
    }
  }
  if (audio) {
    Bytes a = Drain(audio);
    EXPECT_TRUE(audio->AtEnd());
    EXPECT_EQ(c.audio_frames, CountFrames(a));
    if (!c.video) {
      EXPECT_EQ(a, file);
    }
  }
}

// Durations: a system stream's is the clock of its last pack, so it lies
// between the first packet (0.5 s in these files) and the end of the movie;
// raw video has only whole seconds of group time codes; raw audio is exact
// within a frame.
INSTANTIATE_TEST_SUITE_P(
    Corpus, CorpusDemuxTest,
    ::testing::Values(CorpusCase{"sys_160x120_25_ipb_mp2s44.mpg", true, true, 13, 20, 0.761, 0.262},
                      CorpusCase{"sys_352x240_2997_ionly_mp2m48.mpg", true, true, 3, 5, 0.0, 0.01},
                      CorpusCase{"sys_200x150_23976_ip_mp2s32.mpg", true, true, 8, 10, 0.68, 0.18},
                      CorpusCase{"vid_160x120_25_ipb_bf2.m1v", false, true, 12, 0, 0, 0.01},
                      CorpusCase{"vid_176x144_30_ionly_q2.m1v", false, true, 4, 0, 0, 0.01},
                      CorpusCase{"vid_240x176_25_ipbb_cgop.m1v", false, true, 7, 0, 0, 0.01},
                      CorpusCase{"aud_mp2_ffmpeg_44k_stereo_192.mp2", true, false, 0, 20, 0.5224, 0.03},
                      CorpusCase{"aud_mp2_ffmpeg_32k_mono_56.mp2", true, false, 0, 17, 0.612, 0.04},
                      CorpusCase{"aud_mp2_twolame_22k_lsf_stereo_64.mp2", true, false, 0, 12, 0.6269, 0.06},
                      CorpusCase{"l1-fl4.bit", true, false, 0, 49, 0.588, 0.02},
                      // Free format: each frame runs to the next header.
                      CorpusCase{"aud_mp2_twolame_44k_stereo_freeformat.mp2", true, false, 0, 16, 0.418, 0.001}),
    [](const auto& param_info) { return movara_test::TestName(param_info.param.file); });

TEST(DemuxTest, RawAudioPacketsAreFramesStampedWithTheirEnd) {
  MOVARA_NEED_CORPUS();
  Bytes file = Corpus("aud_mp2_ffmpeg_44k_stereo_192.mp2");
  Demux d(file);
  MPEGchannel* audio = d.system->FindStream(0xC0);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio, d.system->Stream(0)) << "the pseudo-stream becomes the audio stream";
  // Frames differ in length (padding slots at 44.1 kHz): walk them.
  size_t at = 0;
  double end = 0;
  for (int i = 1; i <= 8; ++i) {
    AudioFrameFacts f;
    ASSERT_TRUE(AudioFrameAt(file.data() + at, static_cast<int>(file.size() - at), &f));
    end += f.duration;
    at += f.length;
    ASSERT_TRUE(audio->NextPacket(true));
    EXPECT_NEAR(audio->time(), end, 1e-9);
    Bytes frame(f.length);
    EXPECT_EQ(f.length, audio->Read(frame.data(), f.length, false));
  }
}

TEST(DemuxTest, RawVideoStampsGrowByOneFramePerPicture) {
  MOVARA_NEED_CORPUS();
  Demux d(Corpus("vid_160x120_25_ipb_bf2.m1v"));
  MPEGchannel* video = d.system->FindStream(0xE0);
  ASSERT_NE(video, nullptr);
  double last = -1;
  int pictures = 0;
  while (video->NextPacket(true)) {
    double t = video->time();
    EXPECT_GE(t, last);
    if (t > last + 1e-9 && last >= 0) {
      EXPECT_NEAR(t - last, 0.04, 1e-9);
    }
    last = t;
    ++pictures;
  }
  EXPECT_NEAR(last, 12 * 0.04, 1e-9);
  EXPECT_GT(pictures, 12);
}

// Streams muxed here: packets reassemble to exactly the elementary bytes,
// and every packet carries its stamp.
struct MuxedFixture {
  Bytes video = Corpus("vid_176x144_30_ionly_q2.m1v");
  Bytes audio = Corpus("aud_mp2_ffmpeg_32k_mono_56.mp2");
  Bytes mux = movara_test::Mux({{0xE0, &video, 0.1}, {0xC0, &audio, 0.05}}, 1000);
  // The end code outside any packet belongs to the video stream.
  Bytes video_out = Plus(video, {0x00, 0x00, 0x01, 0xB9});
  static Bytes Plus(Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  }
};

TEST(DemuxTest, MuxedPacketsReassembleWithStamps) {
  MOVARA_NEED_CORPUS();
  MuxedFixture f;
  Demux d(f.mux);
  ASSERT_FALSE(d.system->HasError());
  MPEGchannel* v = d.Start(0xE0);
  MPEGchannel* a = d.Start(0xC0);
  ASSERT_TRUE(v && a);
  EXPECT_NEAR(v->time(), 0.0, 1e-4);
  EXPECT_EQ(Drain(v), f.video_out);
  EXPECT_EQ(Drain(a), f.audio);
  // Stamps packet by packet after a rewind.
  ASSERT_TRUE(d.system->SeekBytes(0));
  MPEGchannel* v2 = d.system->FindStream(0xE0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(v2->NextPacket(true));
    EXPECT_NEAR(v2->time(), i * 0.1, 1e-4);
  }
}

TEST(DemuxTest, PacketsLargerThanTheRefillMarginStillArrive) {
  MOVARA_NEED_CORPUS();
  // Payloads of up to 12 000 bytes: more than the 8 KB the buffer keeps
  // ahead, so some of them begin when only part of them is buffered.
  MuxedFixture f;
  Bytes video, audio;
  for (int i = 0; i < 6; ++i) {
    video.insert(video.end(), f.video.begin(), f.video.end());
    audio.insert(audio.end(), f.audio.begin(), f.audio.end());
  }
  Bytes video_out = MuxedFixture::Plus(video, {0x00, 0x00, 0x01, 0xB9});
  for (int chunk : {9000, 10500, 12000}) {
    Bytes big = movara_test::Mux({{0xE0, &video, 0.1}, {0xC0, &audio, 0.05}}, chunk);
    Demux d(big);
    EXPECT_EQ(Drain(d.Start(0xE0)), video_out) << chunk;
    EXPECT_EQ(Drain(d.Start(0xC0)), audio) << chunk;
  }
}

TEST(DemuxTest, SeekLandsOnTheNextPacketAndItsStamp) {
  MOVARA_NEED_CORPUS();
  MuxedFixture f;
  Demux d(f.mux);
  // The 7th pack header of the stream, and the one just after a middle byte.
  std::vector<int> packs;
  for (size_t i = 0; i + 3 < f.mux.size(); ++i) {
    if (f.mux[i] == 0 && f.mux[i + 1] == 0 && f.mux[i + 2] == 1 && f.mux[i + 3] == 0xBA) packs.push_back(int(i));
  }
  ASSERT_GT(packs.size(), 12u);
  for (int k : {6, 7}) {
    ASSERT_TRUE(d.system->SeekBytes(packs[k] - 3)) << "mid-packet bytes resynchronise";
    MPEGchannel* v = d.system->FindStream(0xE0);
    MPEGchannel* a = d.system->FindStream(0xC0);
    ASSERT_TRUE(v->NextPacket(true));
    ASSERT_TRUE(a->NextPacket(true));
    // Packs alternate video (even) and audio (odd) while both streams last.
    double tv = v->time(), ta = a->time();
    EXPECT_NEAR(tv, ((k + 1) / 2) * 0.1, 1e-4);
    EXPECT_NEAR(ta, (k / 2) * 0.05, 1e-4);
    EXPECT_EQ(v->pos(), 0);
  }
}

TEST(DemuxTest, EveryChannelEndsWithAnEndMarkerAndTheSourceIsRewound) {
  MOVARA_NEED_CORPUS();
  MuxedFixture f;
  Demux d(f.mux);
  MPEGchannel* v = d.Start(0xE0);
  Drain(v);
  EXPECT_TRUE(v->AtEnd());
  EXPECT_FALSE(v->NextPacket(true));
  EXPECT_EQ(-1, v->ReadByte());
  // The audio stream still delivers everything, then its own end.
  MPEGchannel* a = d.Start(0xC0);
  EXPECT_EQ(Drain(a), f.audio);
  EXPECT_TRUE(a->AtEnd());
  EXPECT_FALSE(d.system->AtEnd()) << "parsing is ready again at the first header";
}

TEST(DemuxTest, PaddingCountsIntoThePseudoStreamOnly) {
  MOVARA_NEED_CORPUS();
  MuxedFixture f;
  Bytes padded;
  movara_test::PutPack(&padded, 0);
  Bytes pad(300, 0xFF);
  Bytes head = {0x00, 0x00, 0x01, 0xBE, 0x01, 0x2C};
  padded.insert(padded.end(), head.begin(), head.end());
  padded.insert(padded.end(), pad.begin(), pad.end());
  padded.insert(padded.end(), f.mux.begin(), f.mux.end());
  Demux d(padded);
  EXPECT_EQ(nullptr, d.system->FindStream(0xBE));
  MPEGchannel* v = d.Start(0xE0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Drain(v), f.video_out);
  EXPECT_GE(d.system->Stream(0)->pos(), 12 + 306);
}

TEST(DemuxTest, SequenceEndOutsidePacketsGoesToVideo) {
  MOVARA_NEED_CORPUS();
  MuxedFixture f;
  Bytes mux = movara_test::Mux({{0xE0, &f.video, 0.1}}, 1000);
  mux.insert(mux.end() - 4, {0x00, 0x00, 0x01, 0xB7});
  Demux d(mux);
  Bytes v = Drain(d.Start(0xE0));
  Bytes want = f.video;
  want.insert(want.end(), {0x00, 0x00, 0x01, 0xB7, 0x00, 0x00, 0x01, 0xB9});
  EXPECT_EQ(v, want);
}

TEST(DemuxTest, ConcurrentReadersGetEveryByteOnceInOrder) {
  MOVARA_NEED_CORPUS();
  MuxedFixture f;
  for (int round = 0; round < 4; ++round) {
    Demux d(f.mux);
    MPEGchannel* v = d.Start(0xE0);
    MPEGchannel* a = d.Start(0xC0);
    Bytes got_v, got_a;
    std::thread tv([&] {
      uint8_t buf[97];  // odd sizes cross packet borders everywhere
      for (int n; (n = v->Read(buf, sizeof buf, false)) > 0;) got_v.insert(got_v.end(), buf, buf + n);
    });
    std::thread ta([&] {
      for (int b; (b = a->ReadByte()) >= 0;) got_a.push_back(static_cast<uint8_t>(b));
    });
    tv.join();
    ta.join();
    EXPECT_EQ(got_v, f.video_out);
    EXPECT_EQ(got_a, f.audio);
  }
}

TEST(DemuxTest, MarksRestoreTheReadPosition) {
  MOVARA_NEED_CORPUS();
  Demux d(Corpus("vid_160x120_25_ipb_bf2.m1v"));
  MPEGchannel* v = d.Start(0xE0);
  for (int i = 0; i < 10; ++i) v->ReadByte();
  auto* mark = v->NewMark(-4);
  ASSERT_NE(mark, nullptr);
  Bytes ahead(5000);
  v->Read(ahead.data(), 5000, false);
  ASSERT_TRUE(v->GotoMark(mark));
  v->DropMark(mark);
  Bytes again(5000);
  v->Read(again.data(), 5000, false);
  Bytes file = Corpus("vid_160x120_25_ipb_bf2.m1v");
  EXPECT_TRUE(std::equal(again.begin(), again.end(), file.begin() + 6));
}

}  // namespace
