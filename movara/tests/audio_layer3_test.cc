// Layer III: every layer III stream of the corpus against its independent
// reference, streams that start inside the bit reservoir, seeks, mono
// output of stereo streams, damaged frames, and the hybrid filter bank's
// vector kernels against the reference.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "audio/layer3_hybrid.h"
#include "audio/layer3_tables.h"
#include "audio_test_util.h"
#include "base/cpu.h"

namespace {

using namespace movara_test;

struct Layer3Case {
  const char* name;
  const char* reference;
  double max_rms;  // LSB
  int max_abs;
  bool same_length;  // the ISO references leave out the last frame
};

// The ISO vectors at the conformance limit for full accuracy (RMS below
// 2^-15 / sqrt(12) of full scale); mpg123's output rounds its own way, so
// it gets a little more.
const Layer3Case kCases[] = {
    {"l3-compl.bit", "l3-compl.pcm", 0.289, 2, false},
    {"l3-si_block.bit", "l3-si_block.pcm", 0.289, 2, false},
    {"M2L3_compl24.bit", "M2L3_compl24.pcm", 0.289, 2, false},
    {"aud_mp3_lame_44k_joint_cbr128.mp3", "aud_mp3_lame_44k_joint_cbr128.mpg123.s16le", 0.35, 2, true},
    {"aud_mp3_lame_48k_stereo_vbr_tag.mp3", "aud_mp3_lame_48k_stereo_vbr_tag.mpg123.s16le", 0.35, 2, true},
    {"aud_mp3_lame_24k_lsf_mono_cbr48.mp3", "aud_mp3_lame_24k_lsf_mono_cbr48.mpg123.s16le", 0.35, 2, true},
    {"aud_mp3_lame_16k_lsf_joint_vbr.mp3", "aud_mp3_lame_16k_lsf_joint_vbr.mpg123.s16le", 0.35, 2, true},
    {"sys_176x144_30_ipb_mp3j44.mpg", "sys_176x144_30_ipb_mp3j44.mpg123.s16le", 0.35, 2, true},
};

class Layer3AccuracyTest : public ::testing::TestWithParam<Layer3Case> {};

TEST_P(Layer3AccuracyTest, MatchesReference) {
  const Layer3Case& c = GetParam();
  Pcm ours = MixFile(CorpusPath(c.name));
  Pcm ref = ToPcm(Corpus(c.reference));
  ASSERT_FALSE(ref.empty());
  Difference d = Compare(ours, ref);
  std::printf("%-40s rms %.4f LSB (%.1f dBFS) max %d, %zu samples (reference %zu)\n", c.name, d.rms, Dbfs(d.rms), d.max,
              ours.size(), ref.size());
  if (c.same_length) {
    EXPECT_EQ(ours.size(), ref.size());
  } else {
    EXPECT_GE(ours.size(), ref.size());
    EXPECT_LE(ours.size(), ref.size() + 2304);
  }
  EXPECT_LE(d.rms, c.max_rms);
  EXPECT_LE(d.max, c.max_abs);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Layer3AccuracyTest, ::testing::ValuesIn(kCases), [](const auto& param_info) {
  std::string n = param_info.param.name;
  for (char& ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// Frames of a layer III stream: where each starts and its main_data_begin.
struct Frame {
  size_t at, size;
  int main_data_begin;
};

std::vector<Frame> Frames(const Bytes& b) {
  static const int kMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kLsf[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
  std::vector<Frame> out;
  for (size_t p = 0; p + 6 < b.size();) {
    if (b[p] != 0xFF || (b[p + 1] & 0xE6) != 0xE2) {
      ++p;
      continue;
    }
    const int index = b[p + 2] >> 4;
    if (index == 0 || index == 15 || ((b[p + 2] >> 2) & 3) == 3) {
      ++p;
      continue;
    }
    int lsf = (b[p + 1] & 8) ? 0 : 1;
    int kbit = lsf ? kLsf[index] : kMpeg1[index];
    int rate = kRates[lsf][(b[p + 2] >> 2) & 3];
    size_t size = 144000 * kbit / (rate << lsf) + ((b[p + 2] >> 1) & 1);
    size_t si = p + 4 + ((b[p + 1] & 1) ? 0 : 2);
    int mdb = lsf ? b[si] : (b[si] << 1) | (b[si + 1] >> 7);
    out.push_back({p, size, mdb});
    p += size;
  }
  return out;
}

double Peak(const Pcm& p, size_t from, size_t to) {
  int m = 0;
  for (size_t i = from; i < std::min(to, p.size()); ++i) m = std::max(m, std::abs(int(p[i])));
  return m;
}

// A stream cut at a frame whose main data began in the frames before it:
// frames without their main data give nothing, the first complete one is
// the first output, and from there on the decode is the full stream's
// (after the first frame, which misses the overlap it would have had).
TEST(Layer3ReservoirTest, StreamCutInsideTheReservoirStartsAtTheFirstCompleteFrame) {
  Bytes full = Corpus("aud_mp3_lame_44k_joint_cbr128.mp3");
  Pcm ref = MixFile(CorpusPath("aud_mp3_lame_44k_joint_cbr128.mp3"));
  std::vector<Frame> frames = Frames(full);
  ASSERT_GT(frames.size(), 12u);
  int tested = 0;
  for (size_t cut = 3; cut + 4 < frames.size() && tested < 3; ++cut) {
    if (frames[cut].main_data_begin == 0) continue;
    ++tested;
    // The first frame after the cut that finds its main data in the bytes
    // kept from the cut on.
    size_t first = cut;
    size_t seen = 0;
    while (first < frames.size() && frames[first].main_data_begin > static_cast<int>(seen)) {
      seen += frames[first].size - 4 - 32;
      ++first;
    }
    Bytes cut_stream(full.begin() + static_cast<long>(frames[cut].at), full.end());
    MOVARA* mpeg = MOVARA_new_data(cut_stream.data(), static_cast<int>(cut_stream.size()), nullptr, 0);
    Pcm ours = MixAll(mpeg);
    MOVARA_delete(mpeg);
    const size_t frame = 2304;
    ASSERT_EQ(ours.size(), (frames.size() - first) * frame) << "cut at frame " << cut;
    Pcm ref_tail(ref.begin() + static_cast<long>(first * frame), ref.end());
    Pcm ours_later(ours.begin() + frame, ours.end());
    Pcm ref_later(ref_tail.begin() + frame, ref_tail.end());
    Difference d = Compare(ours_later, ref_later);
    EXPECT_EQ(d.max, 0) << "cut at frame " << cut;
    EXPECT_LE(Peak(ours, 0, frame), Peak(ref_tail, 0, frame) * 1.1 + 64) << "a burst in the first frame";
  }
  EXPECT_GT(tested, 0);
}

// After a seek into the middle the output is a run of whole frames of the
// full decode (once the first frame's missing overlap is played out).
TEST(Layer3ReservoirTest, SeekLandsOnAWholeFrameOfTheFullDecode) {
  const std::string path = CorpusPath("aud_mp3_lame_44k_joint_cbr128.mp3");
  Pcm ref = MixFile(path);
  Bytes full = Corpus("aud_mp3_lame_44k_joint_cbr128.mp3");
  MOVARA* mpeg = MOVARA_new(path.c_str(), nullptr, 0);
  SDL_AudioSpec wanted{};
  ASSERT_TRUE(MOVARA_wantedSpec(mpeg, &wanted));
  MOVARA_actualSpec(mpeg, &wanted);
  MOVARA_seek(mpeg, static_cast<int>(full.size() / 2));
  Pcm ours = MixAll(mpeg);
  MOVARA_delete(mpeg);
  const size_t frame = 2304;
  ASSERT_GT(ours.size(), 2 * frame);
  ASSERT_EQ(ours.size() % frame, 0u);
  size_t start = ref.size() - ours.size();
  Pcm ref_later(ref.begin() + static_cast<long>(start + frame), ref.end());
  Pcm ours_later(ours.begin() + frame, ours.end());
  EXPECT_EQ(Compare(ours_later, ref_later).max, 0);
  EXPECT_LE(Peak(ours, 0, frame), Peak(ref, start, start + frame) * 1.1 + 64);
}

// A stereo stream on a mono device plays the left channel after stereo
// processing: exactly the left channel of the stereo decode.
TEST(Layer3MonoTest, StereoStreamOnAMonoDevicePlaysTheLeftChannel) {
  for (const char* name : {"aud_mp3_lame_44k_joint_cbr128.mp3", "aud_mp3_lame_48k_stereo_vbr_tag.mp3",
                           "aud_mp3_lame_16k_lsf_joint_vbr.mp3"}) {
    Pcm stereo = MixFile(CorpusPath(name));
    MOVARA* probe = MOVARA_new(CorpusPath(name).c_str(), nullptr, 0);
    SDL_AudioSpec mono{};
    MOVARA_wantedSpec(probe, &mono);
    MOVARA_delete(probe);
    mono.channels = 1;
    Pcm ours = MixFile(CorpusPath(name), &mono);
    ASSERT_EQ(ours.size() * 2, stereo.size()) << name;
    Pcm left(ours.size());
    for (size_t i = 0; i < left.size(); ++i) left[i] = stereo[2 * i];
    EXPECT_EQ(ours, left) << name;
  }
}

// The same frames behind a tag block (with byte pairs inside that look
// like frame headers), and as a free-format stream (every header's rate
// index 0: the frames keep their lengths, 417 bytes and a padding slot),
// decode exactly like the plain stream.
TEST(Layer3PathsTest, TagBlockAndFreeFormatDecodeLikeThePlainStream) {
  Bytes plain = Corpus("aud_mp3_lame_44k_joint_cbr128.mp3");
  Pcm expected = MixFile(CorpusPath("aud_mp3_lame_44k_joint_cbr128.mp3"));
  ASSERT_EQ(expected.size(), 48384u);
  Bytes body = {'T', 'I', 'T', '2', 0, 0, 0, 40, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x44, 'x', 0xFF, 0xF3, 0x64, 0xC4};
  body.resize(300, 0);
  Bytes tagged = {
      'I', 'D', '3', 3, 0, 0, 0, 0, static_cast<uint8_t>(body.size() >> 7), static_cast<uint8_t>(body.size() & 127)};
  tagged.insert(tagged.end(), body.begin(), body.end());
  tagged.insert(tagged.end(), plain.begin(), plain.end());
  Bytes free = plain;
  for (const Frame& f : Frames(plain)) free[f.at + 2] &= 0x0F;
  for (Bytes* in : {&tagged, &free}) {
    MOVARA* mpeg = MOVARA_new_data(in->data(), static_cast<int>(in->size()), nullptr, 0);
    EXPECT_EQ(MixAll(mpeg), expected) << (in == &tagged ? "tag block" : "free format");
    MOVARA_delete(mpeg);
  }
}

// Intensity stereo (MPEG-1): the joint-stereo stream with the intensity bit
// set in every header, so that the right channel's scale factors above its
// last non-zero band act as intensity positions (illegal ones included),
// in long and short blocks. The reference is ffmpeg's decode of the same
// bytes (ffmpeg -i IN.mp3 -f s16le -acodec pcm_s16le OUT).
TEST(Layer3StereoTest, IntensityStereoMatchesAnIndependentDecode) {
  Bytes b = Corpus("aud_mp3_lame_44k_joint_cbr128.mp3");
  int changed = 0;
  for (const Frame& f : Frames(b)) {
    if ((b[f.at + 3] >> 6) == 1) b[f.at + 3] |= 0x10, ++changed;
  }
  ASSERT_GT(changed, 10);
  MOVARA* mpeg = MOVARA_new_data(b.data(), static_cast<int>(b.size()), nullptr, 0);
  Pcm ours = MixAll(mpeg);
  MOVARA_delete(mpeg);
  Pcm ref = ToPcm(ReadFile(std::string(MEDIA_SOURCE_DIR) + "/movara/tests/data/layer3_intensity_44k.ffmpeg.s16le"));
  ASSERT_EQ(ours.size(), ref.size());
  Difference d = Compare(ours, ref);
  EXPECT_LE(d.rms, 0.35);
  EXPECT_LE(d.max, 2);
  EXPECT_GT(Compare(ours, MixFile(CorpusPath("aud_mp3_lame_44k_joint_cbr128.mp3"))).max, 100)
      << "intensity coding changed nothing";
}

// Intensity stereo on made streams (tests/data/make_intensity_streams.py):
// long and short blocks at 24 kHz, and long and short granules with
// mid/side and intensity at 44.1 kHz; references by mpg123.
class Layer3IntensityTest : public ::testing::TestWithParam<const char*> {};

TEST_P(Layer3IntensityTest, MatchesReference) {
  const std::string base = std::string(MEDIA_SOURCE_DIR) + "/movara/tests/data/" + GetParam();
  Pcm ours = MixFile(base + ".mp3");
  Pcm ref = ToPcm(ReadFile(base + ".mpg123.s16le"));
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(ours.size(), ref.size());
  Difference d = Compare(ours, ref);
  EXPECT_LE(d.rms, 0.35);
  EXPECT_LE(d.max, 2);
}

INSTANTIATE_TEST_SUITE_P(Made, Layer3IntensityTest,
                         ::testing::Values("layer3_intensity_lsf_long", "layer3_intensity_lsf_short",
                                           "layer3_intensity_mpeg1"));

// The tool writes the mixed sound of a system stream with layer III audio.
TEST(Layer3PathsTest, ToolWritesTheMixedSound) {
  char tmpl[] = "/tmp/movara-l3-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string wav = std::string(tmpl) + "/sound.wav";
  const std::string cmd = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + std::string(MEDIA_BINARY_DIR) +
                          "/movara/movara-play --audio " + wav + " " + CorpusPath("sys_176x144_30_ipb_mp3j44.mpg") +
                          " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  Bytes out = ReadFile(wav);
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(out.size(), 44u);
  Pcm ours = ToPcm(Bytes(out.begin() + 44, out.end()));
  Pcm ref = ToPcm(Corpus("sys_176x144_30_ipb_mp3j44.mpg123.s16le"));
  ASSERT_EQ(ours.size(), ref.size());
  EXPECT_LE(Compare(ours, ref).rms, 0.35);
}

// On the (dummy) SDL device: plays to the end, and takes commands while
// the decode thread and the device's mixer run (also a ThreadSanitizer
// case).
TEST(Layer3PathsTest, PlaysOnTheDeviceAndTakesCommands) {
  ASSERT_EQ(0, SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();
  MOVARA* mpeg = MOVARA_new(CorpusPath("aud_mp3_lame_24k_lsf_mono_cbr48.mp3").c_str(), nullptr, 1);  // 0.86 s
  ASSERT_EQ(nullptr, MOVARA_error(mpeg));
  MOVARA_play(mpeg);
  for (int waited = 0; MOVARA_status(mpeg) == MOVARA_STATUS_PLAYING && waited < 5000; waited += 10) SDL_Delay(10);
  MOVARA_Info info;
  MOVARA_getinfo(mpeg, &info);
  EXPECT_EQ(MOVARA_STATUS_STOPPED, MOVARA_status(mpeg));
  EXPECT_EQ(36, info.audio_frame_number);
  MOVARA_rewind(mpeg);
  MOVARA_play(mpeg);
  SDL_Delay(20);
  MOVARA_seek(mpeg, 2000);
  SDL_Delay(20);
  MOVARA_stop(mpeg);
  MOVARA_play(mpeg);
  SDL_Delay(10);
  MOVARA_delete(mpeg);
  SDL_Quit();
}

// Damaged layer III streams: flipped bits in the side information and the
// main data, big_values and part2_3_length past the granule, cuts. The
// decode ends and makes no more samples than the intact stream (the
// sanitizer builds check that nothing reads outside the reservoir).
enum class Damage { kSideInfoBits, kMainDataBits, kBigValues, kPartLength, kTruncate, kNoReservoir };

struct DamageCase {
  const char* name;
  Damage damage;
};

class Layer3DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Layer3DamageTest, DecodesWithinBounds) {
  std::mt19937 rng(11);
  for (const char* file :
       {"aud_mp3_lame_44k_joint_cbr128.mp3", "l3-si_block.bit", "aud_mp3_lame_16k_lsf_joint_vbr.mp3"}) {
    Bytes b = Corpus(file);
    const size_t intact = MixFile(CorpusPath(file)).size();
    std::vector<Frame> frames = Frames(b);
    ASSERT_FALSE(frames.empty());
    const bool lsf = (b[1] & 8) == 0;
    for (const Frame& f : frames) {
      if (f.at + f.size > b.size()) break;
      uint8_t* p = b.data() + f.at;
      size_t side = 4 + ((p[1] & 1) ? 0 : 2);
      switch (GetParam().damage) {
        case Damage::kSideInfoBits:
          for (int i = 0; i < 3; ++i) p[side + rng() % 9] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case Damage::kMainDataBits:
          if (f.size < side + 40) break;
          for (int i = 0; i < 4; ++i)
            p[side + 32 + rng() % (f.size - side - 32)] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case Damage::kBigValues: {
          // big_values of the first granule and channel: 9 bits after
          // main_data_begin, the private bits, scfsi and part2_3_length.
          int bit = static_cast<int>(side) * 8 + (lsf ? 8 + 1 : 9 + 3 + 8) + 12;
          for (int i = 0; i < 9; ++i, ++bit) p[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
          break;
        }
        case Damage::kPartLength: {
          int bit = static_cast<int>(side) * 8 + (lsf ? 8 + 1 : 9 + 3 + 8);
          for (int i = 0; i < 12; ++i, ++bit) p[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
          break;
        }
        case Damage::kNoReservoir:
          // main_data_begin at its largest: before the stream's start.
          p[side] = 0xFF;
          if (!lsf) p[side + 1] |= 0x80;
          break;
        case Damage::kTruncate:
          break;
      }
    }
    std::vector<Bytes> inputs;
    if (GetParam().damage == Damage::kTruncate) {
      for (int i = 0; i < 4; ++i)
        inputs.emplace_back(b.begin(), b.begin() + static_cast<long>(frames[2].at + rng() % (b.size() / 2)));
    } else {
      inputs.push_back(b);
    }
    for (Bytes& in : inputs) {
      MOVARA* mpeg = MOVARA_new_data(in.data(), static_cast<int>(in.size()), nullptr, 0);
      Pcm out = MixAll(mpeg);
      MOVARA_delete(mpeg);
      EXPECT_LE(out.size(), intact) << file;
      if (GetParam().damage == Damage::kNoReservoir) {
        // The first frames point before the stream's start.
        EXPECT_LT(out.size(), intact) << file;
      }
    }
  }
}

const DamageCase kDamage[] = {
    {"side_info_bits", Damage::kSideInfoBits},
    {"main_data_bits", Damage::kMainDataBits},
    {"big_values_past_granule", Damage::kBigValues},
    {"part_length_past_frame", Damage::kPartLength},
    {"truncated", Damage::kTruncate},
    {"main_data_before_start", Damage::kNoReservoir},
};

INSTANTIATE_TEST_SUITE_P(Damage, Layer3DamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

using namespace movara::detail;

struct HybridVariant {
  const char* name;
  unsigned flag;
  HybridKernel kernel;
};

// The vector kernels sum in another order than the reference: they agree
// to single-precision rounding, far below one output step (2^-15).
TEST(Layer3HybridTest, VariantsMatchTheReference) {
  const HybridVariant variants[] = {{"sse2", kCpuSse2, HybridSse2}, {"avx2", kCpuAvx2, HybridAvx2}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const HybridVariant& v : variants) {
    if (!(CpuFlags() & v.flag)) continue;
    for (int type = 0; type < 4; ++type) {
      for (int round = 0; round < 20; ++round) {
        float in[18], overlap_ref[18], overlap[18], out_ref[20], out[20];
        for (int i = 0; i < 18; ++i) in[i] = u(rng) * (round == 0 ? 0.0f : 1.0f);
        for (int i = 0; i < 18; ++i) overlap_ref[i] = overlap[i] = u(rng);
        out_ref[18] = out[18] = out_ref[19] = out[19] = 7.0f;  // guards
        HybridReference(in, type, overlap_ref, out_ref);
        v.kernel(in, type, overlap, out);
        for (int i = 0; i < 18; ++i) {
          EXPECT_NEAR(out[i], out_ref[i], 2e-6f) << v.name << " type " << type << " sample " << i;
          EXPECT_NEAR(overlap[i], overlap_ref[i], 2e-6f) << v.name << " type " << type << " overlap " << i;
        }
        EXPECT_EQ(out[18], 7.0f);
        EXPECT_EQ(out[19], 7.0f);
      }
    }
  }
}

// The reference itself against the hybrid filter bank's defining sums in
// double precision: a 36-point inverse MDCT, or three 12-point ones placed
// at 6, 12 and 18, windowed and overlapped.
TEST(Layer3HybridTest, ReferenceMatchesTheDefinition) {
  const Layer3Tables& t = GetLayer3Tables();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int type = 0; type < 4; ++type) {
    float in[18], overlap[18] = {}, out[18];
    for (float& x : in) x = u(rng);
    HybridReference(in, type, overlap, out);
    double z[36] = {};
    if (type == 2) {
      for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 12; ++i) {
          double s = 0;
          for (int k = 0; k < 6; ++k) s += in[6 * w + k] * std::cos(M_PI / 24 * (2 * i + 1 + 6) * (2 * k + 1));
          z[6 + 6 * w + i] += s * std::sin(M_PI / 12 * (i + 0.5));
        }
      }
    } else {
      for (int i = 0; i < 36; ++i) {
        double s = 0;
        for (int k = 0; k < 18; ++k) s += in[k] * std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1));
        z[i] = s * t.window[type][i];
      }
    }
    for (int i = 0; i < 18; ++i) {
      EXPECT_NEAR(out[i], z[i], 1e-5) << "type " << type;
      EXPECT_NEAR(overlap[i], z[18 + i], 1e-5) << "type " << type;
    }
  }
}

}  // namespace
