// The command-line tools as a user runs them: exit codes and messages, the
// regression files that once broke the copy tool, its memory bound (checked
// by running it under an address-space limit) and its handling of a file
// size limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the sanitizer macros itself, while Clang answers through __has_feature, hence the
// two branches. Either way this macro turns off the address-space limits in the memory tests
// below.
#define BRENNIC_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRENNIC_TEST_SANITIZED 1
#endif
#endif

namespace {

std::string ToolPath(const std::string& name) { return std::string(MEDIA_BINARY_DIR) + "/brennic/" + name; }

struct Limits {
  uint64_t address_space = 0;  // bytes; 0 = none
  uint64_t file_size = 0;      // bytes; 0 = none
  bool stderr_terminal = false;  // standard error goes to a pseudo-terminal
};

// What RunTool brings back. The status stays -1 when the terminal could not be set up, or when
// fork or the wait failed.
struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  // Counts newlines, so a last line without one is not counted: a check for one line also requires
  // that the message ends its line.
  int ErrLines() const {
    int n = 0;
    for (char c : err) n += c == '\n';
    return n;
  }
};

std::string Slurp(const std::string& path) {
  std::vector<uint8_t> b = brennic_test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Runs a tool with its standard output and error captured, under limits.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, Limits limits = {}) {
  const std::string out_path = brennic_test::TempPath("stdout"), err_path = brennic_test::TempPath("stderr");
  std::vector<std::string> all = {tool};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of all, which must not change from here to execv. The null at the
  // end is how execv finds the last argument.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun r;
  int terminal = -1;
  std::string terminal_name;
  if (limits.stderr_terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // grantpt and unlockpt must come before the child opens the other side by name.
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname(terminal) == nullptr) return r;
    terminal_name = ptsname(terminal);
  }
  // From here the child either becomes the tool or leaves through _exit, so it never returns into
  // the test or runs the parent's exit handlers. 126 means that an output could not be opened, 127
  // that execv failed. The limits are set in the child alone, and last, because they are kept
  // across execv.
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = limits.stderr_terminal ? open(terminal_name.c_str(), O_WRONLY | O_NOCTTY)
                                     : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    if (limits.address_space != 0) {
      struct rlimit rl = {limits.address_space, limits.address_space};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (limits.file_size != 0) {
      struct rlimit rl = {limits.file_size, limits.file_size};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  // A signal is reported as 128 plus its number, as shells do: SIGKILL (9) shows as 137 and cannot
  // be taken for the exit codes 0 to 2 that the tests expect.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = Slurp(out_path);
  r.err = Slurp(err_path);
  if (terminal >= 0) {
    // What the tool wrote waits in the terminal's buffer.
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    char buf[4096];
    // The terminal is read only after the child has ended, so a run with stderr_terminal must
    // write little enough to fit its buffer. Non-blocking mode makes read fail instead of wait
    // once the buffer is empty, which ends the loop.
    ssize_t n;
    while ((n = read(terminal, buf, sizeof(buf))) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(terminal);
  }
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

std::string Regress(const char* leaf) { return std::string(MEDIA_CORPUS_DIR) + "/regress/" + leaf; }

// The directory counts from 0. A file that does not open, or has no such directory, gives an empty
// vector, so an empty result can mean failure.
std::vector<uint8_t> SamplesOf(const std::string& path, int directory = 0) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return {};
  std::vector<uint8_t> s;
  if (TIFFSetDirectory(tif, static_cast<uint16_t>(directory))) s = brennic_test::ReadAllSamples(tif);
  TIFFClose(tif);
  return s;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Skips, rather than fails, each test here when the tool was not built; a skip in SetUp keeps the
// test body from running.
class BrennicCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = ToolPath("brennic-copy");
    if (access(tool_.c_str(), X_OK) != 0) GTEST_SKIP() << "brennic-copy is not built";
  }
  std::string tool_;
};

// ---- Command line ----

struct UsageCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* tool;
  // The word OUT stands for an output path that the test makes up and expects never to be created.
  std::vector<std::string> args;
  int status;
  bool usage_on_stdout, usage_on_stderr;
};

class ToolUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsage, ExitStatusAndWhereTheUsageGoes) {
  const UsageCase& c = GetParam();
  const std::string tool = ToolPath(c.tool);
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << c.tool << " is not built";
  const std::string missing_output = brennic_test::TempPath("never.tif");
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "OUT" ? missing_output : a);
  ToolRun r = RunTool(tool, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  // On standard output the usage text must come first; on standard error a message may precede it.
  EXPECT_EQ(r.out.find("Usage: ") == 0, c.usage_on_stdout) << r.out;
  EXPECT_EQ(r.err.find("Usage: ") != std::string::npos, c.usage_on_stderr) << r.err;
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.out, "");
  }
  // Status 1 is a failure of the work itself and gets one line; status 2 is left out because the
  // usage text comes with it.
  if (c.status == 1) {
    EXPECT_EQ(r.ErrLines(), 1) << r.err;
  }
  EXPECT_FALSE(Exists(missing_output));
}

INSTANTIATE_TEST_SUITE_P(
    All, ToolUsage,
    ::testing::Values(UsageCase{"copy_help", "brennic-copy", {"--help"}, 0, true, false},
                      UsageCase{"copy_help_among_others", "brennic-copy", {"--strips", "4", "--help"}, 0, true, false},
                      UsageCase{"copy_no_arguments", "brennic-copy", {}, 2, false, true},
                      UsageCase{"copy_one_file", "brennic-copy", {"only.tif"}, 2, false, true},
                      UsageCase{"copy_unknown_option", "brennic-copy", {"--frobnicate", "a.tif", "OUT"}, 2, false, true},
                      UsageCase{"copy_missing_value", "brennic-copy", {"a.tif", "OUT", "--strips"}, 2, false, true},
                      UsageCase{"copy_bad_tiles", "brennic-copy", {"--tiles", "10x10", "a.tif", "OUT"}, 2, false, true},
                      UsageCase{"copy_bad_scheme", "brennic-copy", {"--compression", "nonsense", "a.tif", "OUT"}, 2,
                                false, true},
                      UsageCase{"copy_bad_pixel_limit", "brennic-copy", {"--max-pixels", "-3", "a.tif", "OUT"}, 2,
                                false, true},
                      UsageCase{"copy_missing_input", "brennic-copy", {"/nonexistent/in.tif", "OUT"}, 1, false, false},
                      UsageCase{"copy_input_not_tiff", "brennic-copy", {MEDIA_SOURCE_DIR "/README.md", "OUT"}, 1, false,
                                false},
                      UsageCase{"demo_help", "brennic-demo", {"--help"}, 0, true, false},
                      UsageCase{"demo_unknown_option", "brennic-demo", {"--frobnicate"}, 2, false, true},
                      UsageCase{"demo_two_folders", "brennic-demo", {"a", "b"}, 2, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ToolVersion, PrintsTheLibraryVersion) {
  for (const char* name : {"brennic-copy", "brennic-demo"}) {
    const std::string tool = ToolPath(name);
    if (access(tool.c_str(), X_OK) != 0) continue;
    ToolRun r = RunTool(tool, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string(name) + " 4.", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// ---- Regression files ----

// A 4:4:4 YCbCr file: the output must say 1,1 (the default 2,2 sizes strips
// and tiles for half the data) and keep every sample, whatever the layout.
TEST_F(BrennicCopy, YCbCr444KeepsItsSubsamplingAndPixels) {
  const std::string in = Regress("ycbcr444_16x16.tif");
  const std::vector<uint8_t> want = SamplesOf(in);
  // At 4:4:4 each of the 256 pixels has three samples, 768 in all. The check also catches an input
  // that could not be read, which would give an empty vector.
  ASSERT_EQ(want.size(), 16u * 16 * 3);
  // The same samples are expected for every layout, so neither the padding of a 32-wide tile nor a
  // short last strip (16 rows in strips of 5 leave 1) may show.
  for (const char* options : {"", "--tiles 16x16", "--strips 5", "--planar separate", "--compression lzw --tiles 32x16"}) {
    SCOPED_TRACE(options);
    const std::string out = brennic_test::TempPath("ycbcr.tif");
    std::vector<std::string> args;
    // Splits at single spaces: in "--strips 5" the first pass takes 8 characters and moves p to
    // the 5, and the second takes that and reaches the end. The empty string adds no arguments, so
    // the tool's default layout is tested too.
    for (const char* p = options; *p != '\0';) {
      const char* space = std::strchr(p, ' ');
      args.emplace_back(p, space == nullptr ? std::strlen(p) : static_cast<size_t>(space - p));
      p = space == nullptr ? p + std::strlen(p) : space + 1;
    }
    args.push_back(in);
    args.push_back(out);
    ToolRun r = RunTool(tool_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    TIFF* tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint16_t h = 0, v = 0;
    // Plain TIFFGetField fails on an absent tag, so 1,1 has to be stored in the file; the
    // Defaulted form would fill in 2,2.
    EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_YCBCR_SUBSAMPLING, &h, &v));
    EXPECT_EQ(h, 1);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(brennic_test::ReadAllSamples(tif) == want);
    TIFFClose(tif);
    unlink(out.c_str());
  }
}

// One strip of 2^31 pixels in a 150-byte file: refused up front by the
// pixel limit; without a limit refused as too large to read, and in neither
// case does the tool reach for gigabytes.
TEST_F(BrennicCopy, HugeStripIsRefusedWithoutTakingTheMemory) {
  const std::string in = Regress("strip_2g_gray8.tif");
  const std::string out = brennic_test::TempPath("huge.tif");
  Limits limits;
#ifndef BRENNIC_TEST_SANITIZED
  // 1 GiB is half of what 2^31 one-byte pixels need, so an attempt to allocate the whole strip
  // would fail.
  limits.address_space = 1ull << 30;
#endif
  ToolRun r = RunTool(tool_, {in, out}, limits);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("--max-pixels"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(out));
  // 0 turns the pixel limit off, so the run gets as far as the check on the size of the strip
  // itself.
  r = RunTool(tool_, {"--max-pixels", "0", in, out}, limits);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(out));
  // A limit below one strip refuses even a small file.
  r = RunTool(tool_, {"--max-pixels", "100", Regress("ycbcr444_16x16.tif"), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("above the limit of 100"), std::string::npos) << r.err;
}

// A little-endian 8-bit grey file of `strips` strips of `rows` rows of
// `width` pixels whose offsets all point at one shared block of zeros: a
// large image in a small file.
std::string SharedStripFile(uint32_t width, uint32_t rows, uint32_t strips) {
  std::vector<uint8_t> b;
  auto u16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const uint32_t strip_bytes = width * rows;
  // The file is an 8-byte header, the zeros, the offset array, the count array and the directory.
  // For 1024, 16 and 256 a strip is 16384 bytes, so the arrays start at 16392 and 17416 and the
  // directory at 18440: 18554 bytes stand for a 4 MiB image. strips must be at least 2, because
  // TIFF keeps a single four-byte value in the entry itself instead of a position. The caller
  // removes the file.
  const uint32_t data = 8, offsets = data + strip_bytes, counts = offsets + 4 * strips, ifd = counts + 4 * strips;
  b.reserve(8 + strip_bytes + 8 * strips + 2 + 9 * 12 + 4);
  b.push_back('I');
  b.push_back('I');
  u16(42);
  u32(ifd);
  b.resize(b.size() + strip_bytes, 0);
  for (uint32_t i = 0; i < strips; ++i) u32(data);
  for (uint32_t i = 0; i < strips; ++i) u32(strip_bytes);
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Entries are in ascending tag order, as TIFF requires. Type 3 is a two-byte value and type 4 a
  // four-byte one; the two entries with a count of strips hold the position of their array in the
  // file.
  const Entry entries[] = {{256, 4, 1, width},  {257, 4, 1, rows * strips}, {258, 3, 1, 8},
                           {259, 3, 1, 1},      {262, 3, 1, 1},             {273, 4, strips, offsets},
                           {277, 3, 1, 1},      {278, 4, 1, rows},          {279, 4, strips, counts}};
  u16(sizeof(entries) / sizeof(entries[0]));
  for (const Entry& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    if (e.type == 3 && e.count == 1) {
      u16(e.value);
      u16(0);
    } else {
      u32(e.value);
    }
  }
  // A next-directory offset of zero ends the chain.
  u32(0);
  const std::string path = brennic_test::TempPath("shared_strips.tif");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
  return path;
}

// A 256 MiB image copies within an address space smaller than the image:
// the tool holds strips, not planes.
TEST_F(BrennicCopy, MemoryStaysWithinAStripOrATileRow) {
#ifdef BRENNIC_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limit";
#else
  const uint32_t width = 8192, rows = 16, strips = 2048;
  const std::string in = SharedStripFile(width, rows, strips);
  for (const char* layout : {"--strips", "--tiles"}) {
    SCOPED_TRACE(layout);
    const std::string out = brennic_test::TempPath("bounded.tif");
    Limits limits;
    limits.address_space = 160ull << 20;
    // Strips of 64 rows take 512 KiB, and a row of 16 tiles of 512x256 takes 2 MiB, both far below
    // the limit of 160 MiB.
    const std::string value = std::string(layout) == "--strips" ? "64" : "512x256";
    ToolRun r = RunTool(tool_, {"--compression", "lzw", layout, value, in, out}, limits);
    ASSERT_EQ(r.status, 0) << r.err;
    TIFF* tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
    TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, rows * strips);
    // The last strip or tile holds the zeros too.
    std::vector<uint8_t> last(static_cast<size_t>(TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif)), 1);
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const int32_t got = TIFFIsTiled(tif) ? TIFFReadEncodedTile(tif, n - 1, last.data(), -1)
                                         : TIFFReadEncodedStrip(tif, n - 1, last.data(), -1);
    // The 32768 rows divide evenly by 64 and by 256, so the last strip or tile is a full one. The
    // buffer was filled with ones, so the zeros checked next can only have come from the read.
    EXPECT_EQ(got, static_cast<int32_t>(last.size()));
    EXPECT_EQ(last, std::vector<uint8_t>(last.size(), 0));
    TIFFClose(tif);
    unlink(out.c_str());
  }
  unlink(in.c_str());
#endif
}

// ---- Failing writes ----

// Under a file size limit the copy stops at the first failed write with
// one line, and leaves no partial output.
TEST_F(BrennicCopy, FileSizeLimitStopsTheCopyWithOneLine) {
  const std::string in = SharedStripFile(1024, 16, 256);  // 4 MiB of pixels
  const std::string out = brennic_test::TempPath("limited.tif");
  Limits limits;
  // 1 MiB is a quarter of the pixel data, so writing must fail partway. Compression is off for
  // this run because packed zeros could fit below the limit.
  limits.file_size = 1 << 20;
  ToolRun r = RunTool(tool_, {"--compression", "none", in, out}, limits);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process and would show as
  // 128 plus the signal. Status 1 requires that the tool meets it as an ordinary failed write.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.ErrLines(), 1) << r.err;
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(out));
  unlink(in.c_str());
}

// ---- Progress ----

TEST_F(BrennicCopy, ProgressIsShownPerDirectoryWhenAskedAndQuietSilences) {
  const std::string in = brennic_test::CorpusDir() + "/tw_bigtiff_ii_2dirs.tif";
  const std::string out = brennic_test::TempPath("pages.tif");
  ToolRun r = RunTool(tool_, {"--progress", in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("directory 1 of 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("directory 2 of 2: 100%"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("wrote 2 directories"), std::string::npos);
  // By default progress is shown when standard error is a terminal only.
  r = RunTool(tool_, {in, out});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Limits terminal;
  terminal.stderr_terminal = true;
  r = RunTool(tool_, {in, out}, terminal);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("directory 2 of 2: 100%"), std::string::npos) << r.err;
  // --quiet wins over the terminal default here and over --progress below, where the summary on
  // standard output must be silent as well.
  r = RunTool(tool_, {"--quiet", in, out}, terminal);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = RunTool(tool_, {"--quiet", "--progress", in, out});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(SamplesOf(out, 1), SamplesOf(in, 1));
  unlink(out.c_str());
}

}  // namespace
