// corvel-decompress end to end: output formats, options, standard streams
// and failures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the built decompressor through the shell on corpus images and judges it by its exit status,
// its messages and the bytes it writes. The fixture makes a scratch directory for each test and
// removes it afterwards; Out gives a path inside it for the command line, and Read loads a file
// back. Run replaces err.txt on each call, so messages must be read before the next Run. The
// quantization test goes further and parses images into sets of packed colours, to check that an
// output stays within its palette.
const std::string kTool = std::string(MEDIA_BINARY_DIR) + "/corvel/corvel-decompress";
const std::string kCorpus = std::string(MEDIA_CORPUS_DIR) + "/jpeg/";

struct ToolTest : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "tool not built";
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process reuse the name, which works because TearDown removes the directory.
    dir = std::filesystem::temp_directory_path() / ("corvel_tool_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Exit status of the tool with these arguments; its standard error goes to err.txt.
  int Run(const std::string& args) {
    // The shell splits args into words, so paths in it must not contain spaces. std::system
    // returns a wait status, which has to be decoded to get the exit code; -1 means there was no
    // normal exit.
    int status = std::system((kTool + " " + args + " 2>" + (dir / "err.txt").string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Read(const std::string& name) {
    // Binary mode keeps pixel bytes unchanged. A file that cannot be opened reads as an empty
    // string.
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
  // Sizes follow from the 256 x 192 source: at 1/2 it is 128 x 96, so 128 * 96 * 3 = 36864 bytes
  // follow the header. The raw case has no header, and its size of 49152 + 24576 = 73728 bytes is
  // the whole check.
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
    // All cases write to the same file, so a failed run must stop the test here, or the output of
    // the case before would be judged instead.
    ASSERT_EQ(Run(std::string(c.args) + " " + kCorpus + c.input + " " + Out("out")), 0) << Read("err.txt");
    std::string out = Read("out");
    // This must be an ASSERT: a match proves that out is at least as long as the header, so the
    // unsigned subtraction below cannot wrap.
    ASSERT_EQ(out.compare(0, c.header.size(), c.header), 0) << out.substr(0, 40);
    EXPECT_EQ(out.size() - c.header.size(), c.payload);
  }
}

TEST_F(ToolTest, StandardStreams) {
  ASSERT_EQ(Run(kCorpus + "ff_bars40_420_q2_def.jpg " + Out("file.ppm")), 0);
  // The command is built by hand because Run has no place for the redirections; the output of the
  // named-file run above is the reference.
  std::string cmd = kTool + " - - < " + kCorpus + "ff_bars40_420_q2_def.jpg > " + Out("piped.ppm");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Read("piped.ppm"), Read("file.ppm"));
}

TEST_F(ToolTest, Failures) {
  // Not a JPEG file: a message on standard error and a non-zero exit.
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool opens the file.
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
  // The full size is expected although the data ends early: 15 header bytes + 147456 pixel bytes =
  // 147471.
  EXPECT_EQ(Read("trunc.ppm").size(), std::string("P6\n256 192\n255\n").size() + 256 * 192 * 3);
  EXPECT_FALSE(Read("err.txt").empty());
}

// A binary PPM or PGM: its size and its distinct pixel values.
struct Pnm {
  int channels = 0;
  unsigned width = 0, height = 0;
  // Counts the bytes found after the header, not width * height * channels, so tests can compare
  // the two.
  size_t samples = 0;
  std::set<uint32_t> colors;
};

// An empty or unsupported input comes back with channels 0 and no colours, which the callers'
// channel checks catch.
Pnm ParsePnm(const std::string& bytes) {
  Pnm p;
  std::istringstream in(bytes);
  std::string magic;
  unsigned maxval = 0;
  in >> magic >> p.width >> p.height >> maxval;
  // Exactly one whitespace byte ends the header. Skipping more would eat pixels whose value
  // happens to be that of a space or newline.
  in.get();
  if ((magic != "P6" && magic != "P5") || maxval != 255) return p;
  p.channels = magic == "P6" ? 3 : 1;
  const std::string data = bytes.substr(static_cast<size_t>(in.tellg()));
  p.samples = data.size();
  for (size_t i = 0; i + static_cast<size_t>(p.channels) <= data.size(); i += static_cast<size_t>(p.channels)) {
    uint32_t key = 0;
    // Packs a pixel with its first channel highest: bytes 1, 2, 3 give 0x010203. The cast to
    // uint8_t stops bytes from 0x80 up from being sign-extended over the other channels.
    for (int c = 0; c < p.channels; ++c) key = key << 8 | static_cast<uint8_t>(data[i + static_cast<size_t>(c)]);
    p.colors.insert(key);
  }
  return p;
}

// True when each colour of a is also in b; an empty a passes.
bool Subset(const std::set<uint32_t>& a, const std::set<uint32_t>& b) {
  for (uint32_t v : a)
    if (!b.count(v)) return false;
  return true;
}

TEST_F(ToolTest, Quantized) {
  const std::string input = kCorpus + "ff_mandel256_444_q8_opt.jpg ";
  // Two-pass: the palette file holds every colour of the image, and no more
  // than asked for.
  ASSERT_EQ(Run("--colors 64 --verbose --palette " + Out("pal.ppm") + " " + input + Out("q.ppm")), 0)
      << Read("err.txt");
  const Pnm palette = ParsePnm(Read("pal.ppm"));
  ASSERT_EQ(palette.channels, 3);
  EXPECT_EQ(palette.height, 1u);
  EXPECT_LE(palette.width, 64u);
  EXPECT_GE(palette.width, 8u);
  // The palette is an image one row high with a pixel for each entry, so as many distinct colours
  // as columns means no entry is repeated.
  EXPECT_EQ(palette.colors.size(), palette.width);
  EXPECT_NE(Read("err.txt").find("palette of " + std::to_string(palette.width) + " colours"), std::string::npos)
      << Read("err.txt");
  const Pnm image = ParsePnm(Read("q.ppm"));
  EXPECT_EQ(image.width, 256u);
  EXPECT_EQ(image.samples, 256u * 192 * 3);
  EXPECT_TRUE(Subset(image.colors, palette.colors));

  // The same palette given back with --map: only its colours appear.
  ASSERT_EQ(Run("--map " + Out("pal.ppm") + " --dither none " + kCorpus + "ff_testsrc256_420_q2_opt.jpg " +
                Out("m.ppm")),
            0)
      << Read("err.txt");
  EXPECT_TRUE(Subset(ParsePnm(Read("m.ppm")).colors, palette.colors));

  struct Case {
    const char* args;
    int channels;
    size_t most_colors;
  };
  // The limit can lie below the number asked for: 256 colours in one pass are held to 252. Five
  // grey levels pass with --onepass, while --colors 4 without it is refused further down.
  for (const Case& c : {Case{"--colors 16 --onepass --dither ordered", 3, 16}, Case{"--colors 256 --onepass", 3, 252},
                        Case{"--colors 8 --dither none", 3, 8},
                        Case{"--colors 5 --grayscale --onepass --dither none", 1, 5}}) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(Run(std::string(c.args) + " " + input + Out("c.pnm")), 0) << Read("err.txt");
    const Pnm out = ParsePnm(Read("c.pnm"));
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.samples, 256u * 192 * static_cast<size_t>(c.channels));
    EXPECT_LE(out.colors.size(), c.most_colors);
    EXPECT_GE(out.colors.size(), 2u);
  }

  // The library's refusals end with status 1 and leave no output; bad
  // options are usage errors.
  {
    std::ofstream big(dir / "big.ppm", std::ios::binary);
    big << "P6\n257 1\n255\n";
    // Writes 257 different colours, one too many: the low byte goes in red and the high byte in
    // green, so 256 becomes (0, 1, 0) and does not repeat the (0, 0, 0) of 0.
    for (int i = 0; i < 257; ++i) big << static_cast<char>(i & 255) << static_cast<char>(i >> 8) << '\0';
  }
  struct Failure {
    std::string args;
    int status;
    const char* message;
  };
  for (const Failure& f : {Failure{"--colors 300", 1, "Cannot quantize to more than 256 colors"},
                           Failure{"--colors 4", 1, "Cannot quantize to fewer than 8 colors"},
                           Failure{"--map " + Out("big.ppm"), 1, "Cannot quantize to more than 256 colors"},
                           Failure{"--map " + Out("missing.ppm"), 1, "missing.ppm"},
                           Failure{"--colors 64 --raw", 1, "Not implemented yet"},
                           Failure{"--colors 64 --dither random", 2, "unknown dithering"},
                           Failure{"--onepass", 2, "need --colors"}, Failure{"--colors many", 2, "bad colour count"}}) {
    SCOPED_TRACE(f.args);
    // Clears any file left by the case before, so that the existence check below speaks of this
    // run alone.
    std::filesystem::remove(dir / "f.ppm");
    EXPECT_EQ(Run(f.args + " " + input + Out("f.ppm")), f.status);
    EXPECT_NE(Read("err.txt").find(f.message), std::string::npos) << Read("err.txt");
    EXPECT_FALSE(std::filesystem::exists(dir / "f.ppm"));
  }
}

}  // namespace
