// corvel-decompress end to end: output formats, options, standard streams
// and failures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kTool = std::string(MEDIA_BINARY_DIR) + "/corvel/corvel-decompress";
const std::string kCorpus = std::string(MEDIA_CORPUS_DIR) + "/jpeg/";

struct ToolTest : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "tool not built";
    dir = std::filesystem::temp_directory_path() / ("corvel_tool_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Exit status of the tool with these arguments; its standard error goes to err.txt.
  int Run(const std::string& args) {
    int status = std::system((kTool + " " + args + " 2>" + (dir / "err.txt").string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Out(const std::string& name) { return (dir / name).string(); }
};

TEST_F(ToolTest, FormatsAndOptions) {
  struct Case {
    const char* args;
    const char* input;
    std::string header;  // expected start of the output
    size_t payload;      // bytes after the header
  };
  const Case cases[] = {
      {"", "ff_testsrc256_420_q2_opt.jpg", "P6\n256 192\n255\n", 256 * 192 * 3},
      {"--grayscale", "ff_testsrc256_420_q2_opt.jpg", "P5\n256 192\n255\n", 256 * 192},
      {"--scale 1/2 --dct fast", "ff_testsrc256_420_q2_opt.jpg", "P6\n128 96\n255\n", 128 * 96 * 3},
      {"--scale 3/8 --dct float --nosmooth", "ff_grad333_422_q4_opt.jpg", "P6\n125 95\n255\n", 125 * 95 * 3},
      {"", "xf_mandel256_gray_seq.jpg", "P5\n256 192\n255\n", 256 * 192},
      {"", "xf_blobs96_adobe_cmyk.jpg", "P7\nWIDTH 96\nHEIGHT 64\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", 96 * 64 * 4},
      // Raw planes: 256 x 192 luma and two 128 x 96 chroma planes.
      {"--raw", "ff_testsrc256_420_q2_opt.jpg", "", 256 * 192 + 2 * 128 * 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.input);
    ASSERT_EQ(Run(std::string(c.args) + " " + kCorpus + c.input + " " + Out("out")), 0) << Read("err.txt");
    std::string out = Read("out");
    ASSERT_EQ(out.compare(0, c.header.size(), c.header), 0) << out.substr(0, 40);
    EXPECT_EQ(out.size() - c.header.size(), c.payload);
  }
}

TEST_F(ToolTest, StandardStreams) {
  ASSERT_EQ(Run(kCorpus + "ff_bars40_420_q2_def.jpg " + Out("file.ppm")), 0);
  std::string cmd = kTool + " - - < " + kCorpus + "ff_bars40_420_q2_def.jpg > " + Out("piped.ppm");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Read("piped.ppm"), Read("file.ppm"));
}

TEST_F(ToolTest, Failures) {
  // Not a JPEG file: a message on standard error and a non-zero exit.
  {
    std::ofstream(dir / "junk.jpg") << "this is not an image";
  }
  EXPECT_NE(Run(Out("junk.jpg") + " " + Out("out.ppm")), 0);
  EXPECT_NE(Read("err.txt").find("junk.jpg: Not a JPEG file"), std::string::npos) << Read("err.txt");
  EXPECT_NE(Run(kCorpus + "bad_sof_length_short.jpg " + Out("out.ppm")), 0);
  EXPECT_NE(Run(Out("missing.jpg") + " " + Out("out.ppm")), 0);
  EXPECT_NE(Run("--dct slow " + kCorpus + "ff_bars40_420_q2_def.jpg " + Out("out.ppm")), 0);
  EXPECT_NE(Run(kCorpus + "ff_bars40_420_q2_def.jpg"), 0);  // no output named
  // A damaged but decodable file still gives its image, with a warning.
  EXPECT_EQ(Run(kCorpus + "bad_trunc_mid_entropy.jpg " + Out("trunc.ppm")), 0);
  EXPECT_EQ(Read("trunc.ppm").size(), std::string("P6\n256 192\n255\n").size() + 256 * 192 * 3);
  EXPECT_FALSE(Read("err.txt").empty());
}

}  // namespace
