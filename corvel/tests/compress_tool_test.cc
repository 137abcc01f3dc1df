// corvel-compress as a user runs it: options, input formats, errors.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "encoder_test_util.h"

namespace {

std::string Tool() { return std::string(MEDIA_BINARY_DIR) + "/corvel/corvel-compress"; }

// Pastes args unquoted into a shell command, so one string carries several options and paths, and
// no path may contain a blank. Standard error goes to tool_stderr.txt, which the next run
// overwrites: read it before calling this again. Returns the exit status, or -1 when the shell did
// not end normally.
int RunTool(const std::string& args) {
  const std::string cmd = Tool() + " " + args + " > /dev/null 2> " + corvel_test::TempDir() + "/tool_stderr.txt";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened gives the same empty vector as an empty file, so callers check the
// size or compare contents.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// Writes P6 for three channels and P5 otherwise. The comment line in the header makes the tool's
// reader skip one before it finds the size.
std::string WritePnm(const char* name, int channels, int w, int h) {
  const std::string path = corvel_test::TempDir() + "/" + name;
  corvel_test::Image img = corvel_test::MakeImage(w, h, channels, 2);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "P%d\n# made by the test\n%d %d\n255\n", channels == 3 ? 6 : 5, w, h);
  std::fwrite(img.pixels.data(), 1, img.pixels.size(), f);
  std::fclose(f);
  return path;
}

TEST(CompressTool, OptionsProduceDecodableFiles) {
  // Neither size is a whole number of 8 x 8 blocks (67 = 8 * 8 + 3, 33 = 4 * 8 + 1), so partial
  // edge blocks are coded too.
  const std::string ppm = WritePnm("tool_in.ppm", 3, 67, 45);
  const std::string pgm = WritePnm("tool_in.pgm", 1, 33, 20);
  const std::string scans = corvel_test::TempDir() + "/scans.txt";
  FILE* f = std::fopen(scans.c_str(), "w");
  // Each entry is components: first-last coefficient, then the previous and the new bit shift. The
  // DC scan comes first, and the bands after it cover 1 to 63 once for each component (1-9 and
  // 10-63 for component 0).
  std::fprintf(f, "# DC first, then bands\n0,1,2: 0-0, 0, 0;\n0: 1-9, 0, 0;\n0: 10-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n");
  std::fclose(f);
  const std::string out = corvel_test::TempDir() + "/tool_out.jpg";
  struct Case {
    std::string args;
    const char* pix_fmt;
  };
  // Each args string ends with the input path, because the loop appends the output path after it.
  const Case cases[] = {
      {"--quality 90 " + ppm, "rgb24"},
      {"--progressive --optimize " + ppm, "rgb24"},
      {"--restart 1 --sample 2x1,1x1,1x1 " + ppm, "rgb24"},
      {"--restart 5B --dct fast " + ppm, "rgb24"},
      {"--dct float --smooth 10 --baseline --quality 20 " + ppm, "rgb24"},
      {"--grayscale --comment hello " + ppm, "gray"},
      {"--scans " + scans + " " + ppm, "rgb24"},
      {pgm, "gray"},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(RunTool(k.args + " " + out), 0) << k.args;
    const auto jpeg = Slurp(out);
    ASSERT_GT(jpeg.size(), 100u) << k.args;
    // Without ffmpeg only the exit status and the size are checked.
    if (corvel_test::HaveFfmpeg()) {
      EXPECT_FALSE(corvel_test::FfmpegDecode(jpeg, k.pix_fmt, "tool").empty()) << k.args;
    }
  }
  // The comment lands in a COM segment.
  ASSERT_EQ(RunTool("--comment hello " + ppm + " " + out), 0);
  const auto jpeg = Slurp(out);
  const std::string text(jpeg.begin(), jpeg.end());
  // The length field 00 07 counts its own two bytes plus the five of "hello". The explicit 9 is
  // needed because the literal contains a zero byte, at which a plain C string would end.
  EXPECT_NE(text.find(std::string("\xFF\xFE\x00\x07hello", 9)), std::string::npos);
  // Standard input and output.
  const std::string piped = corvel_test::TempDir() + "/piped.jpg";
  // RunTool discards standard output, so the piped run builds its own command.
  ASSERT_EQ(std::system((Tool() + " - - < " + ppm + " > " + piped).c_str()), 0);
  // The output file still holds the --comment run, so it is written again with default options
  // before the two are compared.
  ASSERT_EQ(RunTool(ppm + " " + out), 0);
  EXPECT_EQ(Slurp(piped), Slurp(out));
}

// --arithmetic beside every option that shapes the scans: the same pixels
// as the Huffman-coded file of the same options; corvel-decompress --verbose
// names the frame kind.
TEST(CompressTool, ArithmeticCodingKeepsThePixels) {
  const std::string ppm = WritePnm("tool_arith.ppm", 3, 75, 41);
  const std::string scans = corvel_test::TempDir() + "/arith_scans.txt";
  FILE* f = std::fopen(scans.c_str(), "w");
  // Successive approximation in an order that has to hold: coefficients 1-5 of component 0 start
  // at shift 2 and are refined to 1, which is where 6-63 start. Only then can one scan take 1-63
  // from shift 1 to 0.
  std::fprintf(f, "0,1,2: 0-0, 0, 1;\n0: 1-5, 0, 2;\n0: 6-63, 0, 1;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n"
                  "0: 1-5, 2, 1;\n0,1,2: 0-0, 1, 0;\n0: 1-63, 1, 0;\n");
  std::fclose(f);
  const std::string arith = corvel_test::TempDir() + "/tool_arith.jpg";
  const std::string huff = corvel_test::TempDir() + "/tool_huff.jpg";
  struct Case {
    std::string args;
    int frame_marker;
    const char* kind;
  };
  const Case cases[] = {
      {"", 0xC9, "sequential, arithmetic coding"},
      {"--progressive", 0xCA, "progressive, arithmetic coding"},
      {"--restart 1B", 0xC9, "sequential, arithmetic coding"},
      {"--progressive --restart 2", 0xCA, "progressive, arithmetic coding"},
      {"--scans " + scans + " --restart 3B", 0xCA, "progressive, arithmetic coding"},
  };
  const std::string decompress = std::string(MEDIA_BINARY_DIR) + "/corvel/corvel-decompress";
  for (const Case& k : cases) {
    // The two runs differ only in --arithmetic. Entropy coding loses nothing, so both files must
    // carry the same coefficients and decode to identical pixels.
    ASSERT_EQ(RunTool("--arithmetic " + k.args + " " + ppm + " " + arith), 0) << k.args;
    ASSERT_EQ(RunTool(k.args + " " + ppm + " " + huff), 0) << k.args;
    const auto a = Slurp(arith), h = Slurp(huff);
    const std::string text(a.begin(), a.end());
    // In entropy-coded data an FF byte is followed by a stuffed 00 or a restart marker, so this
    // match cannot come from there.
    EXPECT_NE(text.find(std::string("\xFF") + static_cast<char>(k.frame_marker)), std::string::npos) << k.args;
    std::vector<uint8_t> pa, ph;
    ASSERT_EQ(corvel_test::DecodeWithCorvel(a, &pa), 0) << k.args;
    ASSERT_EQ(corvel_test::DecodeWithCorvel(h, &ph), 0) << k.args;
    EXPECT_TRUE(pa == ph) << k.args;
    const std::string log = corvel_test::TempDir() + "/verbose.txt";
    ASSERT_EQ(std::system((decompress + " --verbose " + arith + " " + corvel_test::TempDir() + "/v.ppm 2> " + log).c_str()),
              0);
    const auto said = Slurp(log);
    EXPECT_NE(std::string(said.begin(), said.end()).find(k.kind), std::string::npos) << k.args;
  }
  // Arithmetic coding needs no statistics pass and refuses one.
  EXPECT_EQ(RunTool("--arithmetic --optimize " + ppm + " " + arith), 1);
}

TEST(CompressTool, BadInputAndOptionsFailClearly) {
  const std::string ppm = WritePnm("tool_ok.ppm", 3, 8, 8);
  const std::string out = corvel_test::TempDir() + "/never.jpg";
  const std::string junk = corvel_test::TempDir() + "/junk.ppm";
  FILE* f = std::fopen(junk.c_str(), "wb");
  // The header promises 10 * 10 * 3 = 300 bytes of samples, but five follow.
  std::fprintf(f, "P6\n10 10\n255\nshort");
  std::fclose(f);
  const std::string bad_scans = corvel_test::TempDir() + "/bad_scans.txt";
  f = std::fopen(bad_scans.c_str(), "w");
  // The script can be parsed, but it starts with AC coefficients that have no DC scan before them.
  std::fprintf(f, "0: 1-63, 0, 0;\n");
  std::fclose(f);
  struct Case {
    std::string args;
    int status;
  };
  // Status 2 stands for a command line that is refused, including one with no output path. Status
  // 1 stands for a well-formed command that fails on its files or its scan script.
  const Case cases[] = {
      {"--quality 0 " + ppm + " " + out, 2},
      {"--quality abc " + ppm + " " + out, 2},
      {"--dct slow " + ppm + " " + out, 2},
      {"--sample 5x1 " + ppm + " " + out, 2},
      {"--bogus " + ppm + " " + out, 2},
      {ppm, 2},
      {"--restart " + ppm + " " + out, 2},
      {junk + " " + out, 1},
      {corvel_test::TempDir() + "/missing.ppm " + out, 1},
      {"--scans " + bad_scans + " " + ppm + " " + out, 1},
      {ppm + " /nonexistent-dir/out.jpg", 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(RunTool(k.args), k.status) << k.args;
    const auto err = Slurp(corvel_test::TempDir() + "/tool_stderr.txt");
    EXPECT_FALSE(err.empty()) << k.args << ": no message";
  }
}

}  // namespace
