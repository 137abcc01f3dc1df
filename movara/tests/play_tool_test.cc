// The player tool's headless modes, run as a program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using movara_test::Bytes;

// Runs the built player and demo programs through the shell and checks their exit status, the
// files they write and the text on each output stream. RunTool throws the output away and serves
// the tests that look only at status and files, while the parameterised test builds its own
// command so that it can capture both streams separately. Work happens in a TempDir that
// disappears with the test, and dummy SDL drivers set on the command line spare the need for a
// display or sound card.
const std::string kTool = std::string(MEDIA_BINARY_DIR) + "/movara/movara-play";

int RunTool(const std::string& args) {
  // The variables apply to this one command, not to the test process. Arguments are pasted in
  // unquoted, so a path with spaces or shell characters would be split or interpreted.
  std::string cmd = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + kTool + " " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, which must be unpacked. A shell ended by a signal becomes
  // -1, which no expected exit code equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes its directory even when a failed ASSERT returns early. Keep it a plain local: a copy
// would delete the directory while the other still uses it.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array rather than a pointer to
    // a literal.
    char tmpl[] = "/tmp/movara-play-test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TEST(PlayToolTest, WritesEveryFrameOfACorpusStream) {
  MOVARA_NEED_CORPUS();
  TempDir dir;
  ASSERT_EQ(0, RunTool("--frames " + dir.path + " " + movara_test::CorpusPath("sys_200x150_23976_ip_mp2s32.mpg")));
  int count = 0;
  // The comparison adds 0 or 1, so files with another extension are not counted.
  for (const auto& e : fs::directory_iterator(dir.path)) count += e.path().extension() == ".ppm";
  EXPECT_EQ(8, count);
  // The first frame against the reference decode, converted to RGB as SDL's
  // software overlay does (no range expansion); it differs in rounding.
  Bytes ppm = movara_test::ReadFile(dir.path + "/frame_00000.ppm");
  const std::string head = "P6\n200 150\n255\n";
  // Must come before the next check, which reads head.size() bytes from the front of the file.
  ASSERT_GT(ppm.size(), head.size());
  ASSERT_EQ(head, std::string(ppm.begin(), ppm.begin() + head.size()));
  Bytes ref = movara_test::Corpus("sys_200x150_23976_ip_mp2s32.yuv420p");
  const uint8_t* rgb = ppm.data() + head.size();
  double total = 0;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      // The reference is planar 4:2:0: 200 * 150 = 30000 bytes of Y, then 100 * 75 = 7500 each of
      // U and V, hence the offsets 30000 and 37500. Pixel x = 5, y = 3 takes Y from 605, U from
      // 30102 and V from 37602.
      double Y = ref[y * 200 + x], U = ref[30000 + (y / 2) * 100 + x / 2] - 128.0,
             V = ref[37500 + (y / 2) * 100 + x / 2] - 128.0;
      double r = Y + 1.402 * V;
      double g = Y - 0.344 * U - 0.714 * V;
      double b = Y + 1.772 * U;
      const uint8_t* p = rgb + (y * 200 + x) * 3;
      // The formulas can leave the byte range: Y = 255 with V = 100 gives r = 395.2, which is
      // compared as 255.
      total += std::abs(std::clamp(r, 0.0, 255.0) - p[0]) + std::abs(std::clamp(g, 0.0, 255.0) - p[1]) +
               std::abs(std::clamp(b, 0.0, 255.0) - p[2]);
    }
  }
  // A mean over 90000 colour samples, so a few may be further off as long as the average stays
  // under 3 levels.
  EXPECT_LT(total / (200 * 150 * 3), 3.0);
}

TEST(PlayToolTest, WritesTheMixedSound) {
  MOVARA_NEED_CORPUS();
  TempDir dir;
  const std::string wav = dir.path + "/sound.wav";
  ASSERT_EQ(0, RunTool("--audio " + wav + " " + movara_test::CorpusPath("sys_160x120_25_ipb_mp2s44.mpg")));
  Bytes out = movara_test::ReadFile(wav);
  Bytes ref = movara_test::Corpus("sys_160x120_25_ipb_mp2s44.mpg123.s16le");
  // The WAV header takes 44 bytes. Checking first keeps the unsigned subtraction below from
  // wrapping.
  ASSERT_GT(out.size(), 44u);
  EXPECT_EQ(std::string("RIFF"), std::string(out.begin(), out.begin() + 4));
  // Fatal on a mismatch, because the loop indexes both buffers by the size of the reference.
  ASSERT_EQ(ref.size(), out.size() - 44);
  double sum = 0;
  for (size_t i = 0; i + 1 < ref.size(); i += 2) {
    // Samples are little-endian, and the cast restores the sign: bytes FE FF give 0xFFFE, which
    // becomes -2.
    int a = int16_t(out[44 + i] | (out[45 + i] << 8)), b = int16_t(ref[i] | (ref[i + 1] << 8));
    // Multiplied as double, since a difference of 65535 squared would overflow an int.
    sum += double(a - b) * (a - b);
  }
  EXPECT_LT(std::sqrt(sum / (ref.size() / 2)), 1.0) << "RMS difference in LSB";
}

// What a program prints where, and its exit status.
struct CliCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  const char* tool;
  std::string args;
  int status;
  const char* out;  // a part of standard output ("" for none expected)
  const char* err;  // a part of standard error
};

class ToolCliTest : public ::testing::TestWithParam<CliCase> {};

std::string ReadText(const std::string& path) {
  Bytes b = movara_test::ReadFile(path);
  return std::string(b.begin(), b.end());
}

TEST_P(ToolCliTest, AnswersWithTheRightStatusOnTheRightStream) {
  const CliCase& c = GetParam();
  // Only rows that name a corpus file are skipped without the corpus; usage and version rows still
  // run.
  if (c.args.find(MEDIA_CORPUS_DIR) != std::string::npos) MOVARA_NEED_CORPUS();
  TempDir dir;
  const std::string out = dir.path + "/out", err = dir.path + "/err";
  // Starting in the temporary directory lets a row say "--frames ." and have its pictures removed
  // afterwards.
  std::string cmd = "cd " + dir.path + " && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + std::string(MEDIA_BINARY_DIR) + "/movara/" +
                    c.tool + " " + c.args + " >" + out + " 2>" + err;
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(c.status, WEXITSTATUS(status));
  std::string o = ReadText(out), e = ReadText(err);
  // Empty needs its own branch: searching for "" succeeds in any text and would check nothing.
  if (c.out[0]) {
    EXPECT_NE(std::string::npos, o.find(c.out)) << o;
  } else {
    EXPECT_EQ("", o);
  }
  if (c.err[0]) {
    EXPECT_NE(std::string::npos, e.find(c.err)) << e;
  } else {
    EXPECT_EQ("", e);
  }
  // Bad input is one line; bad usage comes with the usage.
  if (c.status == 1) {
    EXPECT_EQ(1, std::count(e.begin(), e.end(), '\n')) << e;
  }
}

// Starts with MEDIA_CORPUS_DIR, which is how the test above recognises the rows that need the
// corpus.
const std::string kCorpus = std::string(MEDIA_CORPUS_DIR) + "/mpeg/";

INSTANTIATE_TEST_SUITE_P(
    Programs, ToolCliTest,
    ::testing::Values(
        CliCase{"play_help", "movara-play", "--help", 0, "Usage: movara-play", ""},
        CliCase{"play_short_help", "movara-play", "-h", 0, "--frames DIR", ""},
        CliCase{"play_version", "movara-play", "--version", 0, "movara-play (movara) ", ""},
        CliCase{"play_unknown_option", "movara-play", "--sharpen x.mpg", 2, "", "Usage: movara-play"},
        CliCase{"play_no_movie", "movara-play", "", 2, "", "no movie given"},
        CliCase{"play_two_movies", "movara-play", "a.mpg b.mpg", 2, "", "Usage:"},
        CliCase{"play_missing_value", "movara-play", "--frames", 2, "", "needs a value"},
        CliCase{"play_bad_scale", "movara-play", "--scale 0 x.mpg", 2, "", "Usage:"},
        CliCase{"play_bad_filter", "movara-play", "--filter sharpen x.mpg", 2, "", "unknown filter"},
        CliCase{"play_missing_file", "movara-play", "--info /nonexistent.mpg", 1, "", "cannot play"},
        CliCase{"play_not_a_movie", "movara-play", "--info " + kCorpus + "MANIFEST.tsv", 1, "", "cannot play"},
        CliCase{"play_info", "movara-play", "--info " + kCorpus + "vid_176x144_30_ionly_q2.m1v", 0, "176x144", ""},
        CliCase{"play_frames_of_sound", "movara-play", "--frames . " + kCorpus + "aud_mp2_ffmpeg_32k_mono_56.mp2",
                1, "", "no video stream"},
        CliCase{"play_frames_unwritable", "movara-play",
                "--quiet --frames /nonexistent/dir " + kCorpus + "vid_176x144_30_ionly_q2.m1v", 1, "",
                "cannot write frames"},
        CliCase{"play_progress_forced", "movara-play",
                "--progress --frames . " + kCorpus + "vid_176x144_30_ionly_q2.m1v", 0, "wrote 4 frames",
                "movara-play: frame 4"},
        CliCase{"demo_help", "movara-demo", "--help", 0, "Usage: movara-demo", ""},
        CliCase{"demo_version", "movara-demo", "--version", 0, "movara-demo (movara) ", ""},
        CliCase{"demo_unknown_option", "movara-demo", "--fast", 2, "", "Usage: movara-demo"},
        CliCase{"demo_two_folders", "movara-demo", "a b", 2, "", "Usage: movara-demo"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The progress line stays off when standard error is not a terminal.
TEST(PlayToolTest, NoProgressUnlessAsked) {
  MOVARA_NEED_CORPUS();
  TempDir dir;
  const std::string err = dir.path + "/err";
  // Standard error goes to a file, so the tool does not see a terminal there.
  std::string cmd = "cd " + dir.path + " && SDL_VIDEODRIVER=dummy " + kTool + " --frames . " +
                    movara_test::CorpusPath("vid_176x144_30_ionly_q2.m1v") + " >/dev/null 2>" + err;
  ASSERT_EQ(0, std::system(cmd.c_str()));
  EXPECT_EQ("", ReadText(err));
}

}  // namespace
