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

const std::string kTool = std::string(MEDIA_BINARY_DIR) + "/movara/movara-play";

int RunTool(const std::string& args) {
  std::string cmd = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy " + kTool + " " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TempDir {
  TempDir() {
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
  for (const auto& e : fs::directory_iterator(dir.path)) count += e.path().extension() == ".ppm";
  EXPECT_EQ(8, count);
  // The first frame against the reference decode, converted to RGB as SDL's
  // software overlay does (no range expansion); it differs in rounding.
  Bytes ppm = movara_test::ReadFile(dir.path + "/frame_00000.ppm");
  const std::string head = "P6\n200 150\n255\n";
  ASSERT_GT(ppm.size(), head.size());
  ASSERT_EQ(head, std::string(ppm.begin(), ppm.begin() + head.size()));
  Bytes ref = movara_test::Corpus("sys_200x150_23976_ip_mp2s32.yuv420p");
  const uint8_t* rgb = ppm.data() + head.size();
  double total = 0;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      double Y = ref[y * 200 + x], U = ref[30000 + (y / 2) * 100 + x / 2] - 128.0,
             V = ref[37500 + (y / 2) * 100 + x / 2] - 128.0;
      double r = Y + 1.402 * V;
      double g = Y - 0.344 * U - 0.714 * V;
      double b = Y + 1.772 * U;
      const uint8_t* p = rgb + (y * 200 + x) * 3;
      total += std::abs(std::clamp(r, 0.0, 255.0) - p[0]) + std::abs(std::clamp(g, 0.0, 255.0) - p[1]) +
               std::abs(std::clamp(b, 0.0, 255.0) - p[2]);
    }
  }
  EXPECT_LT(total / (200 * 150 * 3), 3.0);
}

TEST(PlayToolTest, WritesTheMixedSound) {
  MOVARA_NEED_CORPUS();
  TempDir dir;
  const std::string wav = dir.path + "/sound.wav";
  ASSERT_EQ(0, RunTool("--audio " + wav + " " + movara_test::CorpusPath("sys_160x120_25_ipb_mp2s44.mpg")));
  Bytes out = movara_test::ReadFile(wav);
  Bytes ref = movara_test::Corpus("sys_160x120_25_ipb_mp2s44.mpg123.s16le");
  ASSERT_GT(out.size(), 44u);
  EXPECT_EQ(std::string("RIFF"), std::string(out.begin(), out.begin() + 4));
  ASSERT_EQ(ref.size(), out.size() - 44);
  double sum = 0;
  for (size_t i = 0; i + 1 < ref.size(); i += 2) {
    int a = int16_t(out[44 + i] | (out[45 + i] << 8)), b = int16_t(ref[i] | (ref[i + 1] << 8));
    sum += double(a - b) * (a - b);
  }
  EXPECT_LT(std::sqrt(sum / (ref.size() / 2)), 1.0) << "RMS difference in LSB";
}

TEST(PlayToolTest, InfoAndRefusals) {
  MOVARA_NEED_CORPUS();
  EXPECT_EQ(0, RunTool("--info " + movara_test::CorpusPath("vid_176x144_30_ionly_q2.m1v")));
  EXPECT_NE(0, RunTool("--info /nonexistent.mpg"));
  EXPECT_NE(0, RunTool("--info " + movara_test::CorpusPath("MANIFEST.tsv")));
  EXPECT_NE(0, RunTool("--scale 0 x.mpg"));
  EXPECT_NE(0, RunTool("--filter sharpen x.mpg"));
  TempDir dir;
  EXPECT_NE(0, RunTool("--frames " + dir.path + " " + movara_test::CorpusPath("aud_mp2_ffmpeg_32k_mono_56.mp2")))
      << "no video to write";
}

}  // namespace
