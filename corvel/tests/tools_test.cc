// The command-line tools as a user and a hostile input meet them: help,
// version and usage errors, the pixel limit, memory that stays bounded on a
// huge image, failed writes that leave no output behind, and the progress
// line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kBin = std::string(MEDIA_BINARY_DIR) + "/corvel/";
const std::string kCorpus = std::string(MEDIA_CORPUS_DIR) + "/";

struct Limits {
  rlim_t address_space = RLIM_INFINITY;
  rlim_t file_size = RLIM_INFINITY;
};

struct Result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvel_tools_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Runs a tool in a child with these limits (SIGXFSZ ignored, as a user's
  // shell with a file size limit would have it), standard output and error
  // to files.
  Result Run(const std::string& tool, const std::vector<std::string>& args, const Limits& limits = {}) {
    const std::string program = kBin + tool;
    const std::string out = Path("stdout.txt"), err = Path("stderr.txt");
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = open("/dev/null", O_RDONLY);
      dup2(o, 1);
      dup2(e, 2);
      dup2(n, 0);
      signal(SIGXFSZ, SIG_IGN);
      rlimit as = {limits.address_space, limits.address_space};
      rlimit fs = {limits.file_size, limits.file_size};
      setrlimit(RLIMIT_AS, &as);
      setrlimit(RLIMIT_FSIZE, &fs);
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  static int Lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  // A binary PPM of w x h with some texture.
  std::string MakePpm(const std::string& name, int w, int h) {
    const std::string path = Path(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w * 3; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>((x * 7) ^ (y * 13) ^ (x * y));
      std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
    return path;
  }

  std::filesystem::path dir_;
};

// Every tool: --help on standard output with status 0, --version likewise,
// a usage error on standard error with the usage and status 2.
TEST_F(Tools, HelpVersionAndUsageErrors) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout, usage_on_stderr;
  };
  const std::string jpeg = kCorpus + "jpeg/ff_bars40_420_q2_def.jpg";
  const Case cases[] = {
      {"corvel-decompress", {"--help"}, 0, true, false},
      {"corvel-decompress", {"--version"}, 0, false, false},
      {"corvel-decompress", {}, 2, false, true},
      {"corvel-decompress", {"--bogus", jpeg, "out"}, 2, false, true},
      {"corvel-decompress", {"--scale", "x", jpeg, "out"}, 2, false, true},
      {"corvel-decompress", {"--max-pixels", "many", jpeg, "out"}, 2, false, true},
      {"corvel-decompress", {"--max-memory", "12q", jpeg, "out"}, 2, false, true},
      {"corvel-decompress", {jpeg, "a", "b"}, 2, false, true},
      {"corvel-decompress", {jpeg, "--scale"}, 2, false, true},
      {"corvel-compress", {"--help"}, 0, true, false},
      {"corvel-compress", {"--version"}, 0, false, false},
      {"corvel-compress", {}, 2, false, true},
      {"corvel-compress", {"--quality", "0", "in.ppm", "out.jpg"}, 2, false, true},
      {"corvel-compress", {"--bogus", "in.ppm", "out.jpg"}, 2, false, true},
      {"corvel-compress", {"in.ppm"}, 2, false, true},
      {"corvel-transcode", {"--help"}, 0, true, false},
      {"corvel-transcode", {"--version"}, 0, false, false},
      {"corvel-transcode", {jpeg}, 2, false, true},
      {"corvel-transcode", {"--copy", "some", jpeg, "out.jpg"}, 2, false, true},
      {"corvel-transcode", {"--crop", "8x8", jpeg, "out.jpg"}, 2, false, true},
      {"corvel-transcode", {"--rotate", "90", "--flip", "vertical", jpeg, "out.jpg"}, 2, false, true},
      {"corvel-transcode", {"--restart", "-1", jpeg, "out.jpg"}, 2, false, true},
      {"corvel-demo", {"--help"}, 0, true, false},
      {"corvel-demo", {"--version"}, 0, false, false},
      {"corvel-demo", {"--bogus"}, 2, false, true},
      {"corvel-demo", {"a", "b"}, 2, false, true},
  };
  for (const Case& k : cases) {
    std::string all = k.tool;
    for (const std::string& a : k.args) all += " " + a;
    SCOPED_TRACE(all);
    Result r = Run(k.tool, k.args);
    EXPECT_EQ(r.status, k.status) << r.err;
    const std::string usage = std::string("usage: ") + k.tool;
    EXPECT_EQ(r.out.rfind(usage, 0) == 0, k.usage_on_stdout) << r.out;
    EXPECT_EQ(r.err.find(usage) != std::string::npos, k.usage_on_stderr) << r.err;
    if (k.args.size() == 1 && k.args[0] == "--version") {
      EXPECT_EQ(r.out.rfind(std::string(k.tool) + " (corvel ", 0), 0u) << r.out;
      EXPECT_EQ(Lines(r.out), 1);
    }
    if (k.status == 2) {
      EXPECT_EQ(r.err.rfind(std::string(k.tool) + ": ", 0), 0u) << "a reason comes first";
    }
  }
}

// Bad input: one line naming the file, status 1, and no output file.
TEST_F(Tools, BadInputGivesOneLine) {
  {
    std::ofstream(Path("junk.jpg")) << "this is not an image";
    std::ofstream(Path("short.ppm")) << "P6\n10 10\n255\nshort";
  }
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"corvel-decompress", {Path("junk.jpg"), Path("out.ppm")}, "Not a JPEG file"},
      {"corvel-decompress", {Path("missing.jpg"), Path("out.ppm")}, "cannot open"},
      {"corvel-decompress", {kCorpus + "jpeg/bad_sof_length_short.jpg", Path("out.ppm")}, "Bogus marker length"},
      {"corvel-compress", {Path("short.ppm"), Path("out.ppm")}, "truncated"},
      {"corvel-compress", {Path("junk.jpg"), Path("out.ppm")}, "not a PPM"},
      {"corvel-transcode", {Path("junk.jpg"), Path("out.ppm")}, "Not a JPEG file"},
      {"corvel-transcode", {Path("missing.jpg"), Path("out.ppm")}, "cannot open"},
      {"corvel-transcode", {kCorpus + "jpeg/bad_sof_length_short.jpg", Path("out.ppm")}, "Bogus marker length"},
      {"corvel-transcode", {"--scans", Path("missing.txt"), Path("junk.jpg"), Path("out.ppm")}, "scan script"},
      {"corvel-demo", {Path("no-such-folder")}, "cannot write into"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    Result r = Run(k.tool, k.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("out.ppm")));
  }
}

// Claimed sizes beyond the default limit are refused before any work;
// --max-pixels moves the limit.
TEST_F(Tools, PixelLimit) {
  for (const char* name : {"huge_prog2.jpg", "huge_baseline.jpg"}) {
    SCOPED_TRACE(name);
    Result r = Run("corvel-decompress", {kCorpus + "regress/" + name, Path("out.ppm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("65500x65500"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--max-pixels"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("out.ppm")));
  }
  const std::string jpeg = kCorpus + "jpeg/ff_testsrc256_420_q2_opt.jpg";  // 256 x 192
  EXPECT_EQ(Run("corvel-decompress", {"--max-pixels", "49151", jpeg, Path("out.ppm")}).status, 1);
  EXPECT_EQ(Run("corvel-decompress", {"--max-pixels", "49152", jpeg, Path("out.ppm")}).status, 0);
  EXPECT_EQ(Run("corvel-transcode", {"--max-pixels", "49151", jpeg, Path("copy.jpg")}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(Path("copy.jpg")));
  EXPECT_EQ(Run("corvel-transcode", {"--max-pixels", "49152", jpeg, Path("copy.jpg")}).status, 0);
  const std::string ppm = MakePpm("in.ppm", 40, 30);
  EXPECT_EQ(Run("corvel-compress", {"--max-pixels", "1199", ppm, Path("out.jpg")}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(Path("out.jpg")));
  EXPECT_EQ(Run("corvel-compress", {"--max-pixels", "1200", ppm, Path("out.jpg")}).status, 0);
}

// A 214-byte file claiming 65500 x 65500 (12.9 GB of output) decodes in a
// few hundred megabytes of address space: rows are written as they come.
// A file size limit ends the run early, which must show as a clean write
// failure with the partial output removed.
TEST_F(Tools, HugeImageStreamsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  Limits limits;
  limits.address_space = 384ull << 20;
  limits.file_size = 24ull << 20;  // about 120 rows of the image
  for (const char* name : {"huge_baseline.jpg", "huge_prog2.jpg"}) {
    SCOPED_TRACE(name);
    Result r = Run("corvel-decompress", {"--max-pixels", "0", "--quiet", kCorpus + "regress/" + name,
                                         Path("huge.ppm")},
                   limits);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write " + Path("huge.ppm") + ": File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Path("huge.ppm")));
  }
}

// A write that fails (file size limit, full device) removes the output and
// says so in one line; a device is never removed.
TEST_F(Tools, FailedWriteLeavesNoOutput) {
  const std::string ppm = MakePpm("big.ppm", 600, 400);
  Limits small;
  small.file_size = 8192;
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string output;
    Limits limits;
  };
  const std::string jpeg = kCorpus + "jpeg/ff_testsrc256_420_q2_opt.jpg";
  const std::string big_jpeg = kCorpus + "jpeg/xf_textg1021_gray_seq.jpg";  // far above the limit
  std::vector<Case> cases = {
      {"corvel-compress", {"--quality", "100", ppm, Path("out.jpg")}, Path("out.jpg"), small},
      {"corvel-compress", {"--quality", "100", "--progressive", ppm, Path("out.jpg")}, Path("out.jpg"), small},
      {"corvel-decompress", {jpeg, Path("out.ppm")}, Path("out.ppm"), small},
      {"corvel-decompress", {"--raw", jpeg, Path("out.raw")}, Path("out.raw"), small},
      {"corvel-transcode", {"--progressive", big_jpeg, Path("out.jpg")}, Path("out.jpg"), small},
  };
  struct stat info;
  if (stat("/dev/full", &info) == 0 && S_ISCHR(info.st_mode)) {
    cases.push_back({"corvel-compress", {ppm, "/dev/full"}, "/dev/full", {}});
    cases.push_back({"corvel-decompress", {jpeg, "/dev/full"}, "/dev/full", {}});
    cases.push_back({"corvel-transcode", {jpeg, "/dev/full"}, "/dev/full", {}});
  }
  for (const Case& k : cases) {
    std::string all = k.tool;
    for (const std::string& a : k.args) all += " " + a;
    SCOPED_TRACE(all);
    Result r = Run(k.tool, k.args, k.limits);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("cannot write " + k.output), std::string::npos) << r.err;
    if (k.output == "/dev/full") {
      ASSERT_EQ(stat("/dev/full", &info), 0);
      EXPECT_TRUE(S_ISCHR(info.st_mode));
    } else {
      EXPECT_FALSE(std::filesystem::exists(k.output));
    }
  }
  // Within the limit the same runs succeed.
  EXPECT_EQ(Run("corvel-compress", {ppm, Path("out.jpg")}).status, 0);
  EXPECT_GT(std::filesystem::file_size(Path("out.jpg")), 1000u);
}

// The tool keeps a multi-scan image in memory by default (the library's own
// budget would send it to a temporary file); --max-memory 0 forces the
// file, and both give the same pixels.
TEST_F(Tools, MemoryBudget) {
  const std::string jpeg = kCorpus + "jpeg/prog_testsrc256_420_simple.jpg";
  Result in_memory = Run("corvel-decompress", {"--verbose", jpeg, Path("a.ppm")});
  ASSERT_EQ(in_memory.status, 0) << in_memory.err;
  EXPECT_EQ(in_memory.err.find("Opened temporary file"), std::string::npos) << in_memory.err;
  Result spilled = Run("corvel-decompress", {"--verbose", "--max-memory", "0", jpeg, Path("b.ppm")});
  ASSERT_EQ(spilled.status, 0) << spilled.err;
  EXPECT_NE(spilled.err.find("Opened temporary file"), std::string::npos) << spilled.err;
  EXPECT_EQ(Slurp(Path("a.ppm")), Slurp(Path("b.ppm")));
  EXPECT_GT(Slurp(Path("a.ppm")).size(), 256u * 192 * 3);
}

// The progress line: forced with --progress, off with --quiet, and off by
// default when standard error is not a terminal.
TEST_F(Tools, ProgressLine) {
  const std::string ppm = MakePpm("in.ppm", 64, 48);
  const std::string jpeg = kCorpus + "jpeg/prog_testsrc256_420_simple.jpg";
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    bool shown;
  };
  const Case cases[] = {
      {"corvel-decompress", {"--progress", jpeg, Path("out.ppm")}, true},
      {"corvel-decompress", {"--progress", "--quiet", jpeg, Path("out.ppm")}, false},
      {"corvel-decompress", {jpeg, Path("out.ppm")}, false},
      {"corvel-compress", {"--progress", "--progressive", ppm, Path("out.jpg")}, true},
      {"corvel-compress", {"--progress", "--quiet", ppm, Path("out.jpg")}, false},
      {"corvel-compress", {ppm, Path("out.jpg")}, false},
  };
  for (const Case& k : cases) {
    std::string all = k.tool;
    for (const std::string& a : k.args) all += " " + a;
    SCOPED_TRACE(all);
    Result r = Run(k.tool, k.args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = std::string("\r") + k.tool + ": 100%\n";
    EXPECT_EQ(r.err.find(line) != std::string::npos, k.shown) << r.err;
    if (!k.shown) {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
