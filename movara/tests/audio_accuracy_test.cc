// Every layer I and II stream of the corpus, decoded through the caller's
// mixer path at full volume, against its independent reference decode.
#include <gtest/gtest.h>

#include <cstdio>

#include "audio_test_util.h"

namespace {

using namespace movara_test;

struct AccuracyCase {
  const char* name;
  const char* reference;
  double max_rms;  // LSB
  int max_abs;
  bool same_length;  // ISO references run on past the stream's end
};

// The ISO vectors hold the conformance limit for full accuracy (RMS below
// 2^-15 / sqrt(12) of full scale); the other references round their own
// way, so they get a little more.
const AccuracyCase kCases[] = {
    {"l1-fl1.bit", "l1-fl1.pcm", 0.289, 2, false},
    {"l1-fl4.bit", "l1-fl4.pcm", 0.289, 2, false},
    {"l2-fl13.bit", "l2-fl13.pcm", 0.289, 2, false},
    {"l2-fl14.bit", "l2-fl14.pcm", 0.289, 2, false},
    {"aud_mp2_ffmpeg_44k_stereo_192.mp2", "aud_mp2_ffmpeg_44k_stereo_192.mpg123.s16le", 0.35, 2, true},
    {"aud_mp2_ffmpeg_32k_mono_56.mp2", "aud_mp2_ffmpeg_32k_mono_56.mpg123.s16le", 0.35, 2, true},
    {"aud_mp2_twolame_48k_joint_128_crc.mp2", "aud_mp2_twolame_48k_joint_128_crc.mpg123.s16le", 0.35, 2, true},
    {"aud_mp2_twolame_22k_lsf_stereo_64.mp2", "aud_mp2_twolame_22k_lsf_stereo_64.mpg123.s16le", 0.35, 2, true},
    {"aud_mp2_twolame_16k_lsf_mono_32.mp2", "aud_mp2_twolame_16k_lsf_mono_32.mpg123.s16le", 0.35, 2, true},
    {"sys_160x120_25_ipb_mp2s44.mpg", "sys_160x120_25_ipb_mp2s44.mpg123.s16le", 0.35, 2, true},
    {"sys_352x240_2997_ionly_mp2m48.mpg", "sys_352x240_2997_ionly_mp2m48.mpg123.s16le", 0.35, 2, true},
    {"sys_200x150_23976_ip_mp2s32.mpg", "sys_200x150_23976_ip_mp2s32.mpg123.s16le", 0.35, 2, true},
};

class AudioAccuracyTest : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(AudioAccuracyTest, MatchesReference) {
  MOVARA_NEED_CORPUS();
  const AccuracyCase& c = GetParam();
  Pcm ours = MixFile(CorpusPath(c.name));
  Pcm ref = ToPcm(Corpus(c.reference));
  ASSERT_FALSE(ref.empty());
  Difference d = Compare(ours, ref);
  std::printf("%-45s rms %.4f LSB (%.1f dBFS) max %d, %zu samples (reference %zu)\n", c.name, d.rms, Dbfs(d.rms),
              d.max, ours.size(), ref.size());
  if (c.same_length) {
    EXPECT_EQ(ours.size(), ref.size());
  } else {
    EXPECT_GE(ours.size() * 10, ref.size() * 5) << "far too short";
  }
  EXPECT_LE(d.rms, c.max_rms);
  EXPECT_LE(d.max, c.max_abs);
}

INSTANTIATE_TEST_SUITE_P(Corpus, AudioAccuracyTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return TestName(param_info.param.name); });

}  // namespace

namespace {

// The free-format stream. Its corpus reference is damaged (twice the level
// of every other decode of this signal, thousands of clipped samples). So
// the check is against the same frames rewritten as a 224 kbit/s stream
// (header rate changed, the rest of each frame padded): ffmpeg decodes that
// one to within rms 0.49 LSB, max 1, of this decode. The raw file and the
// same frames in system packets must both give it.
TEST(AudioFreeFormatTest, DecodesLikeTheSameFramesAtAFixedRate) {
  MOVARA_NEED_CORPUS();
  Bytes raw = Corpus("aud_mp2_twolame_44k_stereo_freeformat.mp2");
  const size_t frame = 653;  // the distance between its headers
  Bytes fixed;
  for (size_t p = 0; p + frame <= raw.size(); p += frame) {
    fixed.insert(fixed.end(), raw.begin() + p, raw.begin() + p + frame);
    fixed[fixed.size() - frame + 2] = static_cast<uint8_t>((raw[p + 2] & 0x0F) | (11 << 4));
    fixed.resize(fixed.size() + (731 - frame), 0);
  }
  MOVARA* fixed_mpeg = MOVARA_new_data(fixed.data(), static_cast<int>(fixed.size()), nullptr, 0);
  Pcm expected = MixAll(fixed_mpeg);
  MOVARA_delete(fixed_mpeg);
  ASSERT_EQ(expected.size(), 16u * 2304u);
  Pcm ours = MixFile(CorpusPath("aud_mp2_twolame_44k_stereo_freeformat.mp2"));
  EXPECT_EQ(ours, expected) << "the raw file";
  Bytes sys = Mux({{0xC0, &raw, 0.02}}, 2000);
  MOVARA* sys_mpeg = MOVARA_new_data(sys.data(), static_cast<int>(sys.size()), nullptr, 0);
  EXPECT_EQ(MixAll(sys_mpeg), expected) << "in system packets";
  MOVARA_delete(sys_mpeg);
  double energy = 0;
  for (int16_t s : ours) energy += double(s) * s;
  EXPECT_GT(std::sqrt(energy / ours.size()), 4000.0) << "silence is no decode";
}

}  // namespace
