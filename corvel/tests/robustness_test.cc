// Hostile sizes and several threads: a stream that claims a huge image but
// carries almost nothing costs disk only for what it carries, and objects on
// separate threads share nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_manager.h"
#include "fatal_trap.h"
#include "test_support.h"

namespace {

using corvel_test::StreamBuilder;
using corvel_test::TestDecoder;

// Temporary files go to a folder of the test's own.
class TempFolder {
 public:
  TempFolder() {
    dir_ = std::filesystem::temp_directory_path() / ("corvel_robust_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TempFolder() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool had_ = false;
};

// A progressive grey image of the given size whose two scans (DC, then AC
// 1..63) carry one zero bit per block: every block decodes, and every block
// is zero. A one-code DC table (diff 0) and a one-code AC table (EOB).
std::vector<uint8_t> ZeroBlocksProgressive(int width, int height) {
  const size_t blocks = static_cast<size_t>((width + 7) / 8) * static_cast<size_t>((height + 7) / 8);
  const std::vector<uint8_t> bits((blocks + 7) / 8, 0);
  std::vector<uint8_t> dc = {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  std::vector<uint8_t> ac = {0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  StreamBuilder b;
  b.Soi().Dqt(0).Segment(0xC4, dc).Segment(0xC4, ac).Sof(0xC2, width, height, {{1, 1, 1, 0}});
  b.Sos({{1, 0, 0}}, 0, 0, 0, 0).Raw(bits).Sos({{1, 0, 0}}, 1, 63, 0, 0).Raw(bits).Eoi();
  return b.data();
}

struct SpillCase {
  const char* name;
  std::vector<uint8_t> stream;
  uint32_t width;
  long long mapped_disk;  // what the mapped store may take: the rows written
};

// The coefficient store of these images spills under a small budget; the
// temporary file of the packed store must take (almost) no disk, the mapped
// store no more than the rows the decoder wrote (and a store too large to
// map is packed), and the image still decodes.
class SparseSpill : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { corvel::detail::SetStoreMapping(GetParam()); }
  void TearDown() override { corvel::detail::SetStoreMapping(true); }
};

INSTANTIATE_TEST_SUITE_P(Stores, SparseSpill, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Mapped" : "ReadWrite"; });

TEST_P(SparseSpill, ZeroBlocksTakeNoDisk) {
  TempFolder temp;
  std::vector<SpillCase> cases;
  // 33.5 MB of coefficients, every block visited by both scans.
  cases.push_back({"zero blocks 4096x4096", ZeroBlocksProgressive(4096, 4096), 4096, 4096LL * 4096 * 2 + (1 << 20)});
  // 224 bytes that claim 65500x65500 (12.9 GB of coefficients).
  cases.push_back({"huge_prog2.jpg", corvel_test::ReadFile(std::string(MEDIA_CORPUS_DIR) + "/regress/huge_prog2.jpg"),
                   65500, 64 * 1024});
  for (const SpillCase& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.stream.empty());
    TestDecoder t;
    long long disk = -1;
    std::vector<uint8_t> row(static_cast<size_t>(k.width) * 3);
    uint8_t* rows[1] = {row.data()};
    int code = t.Run([&] {
      jpeg_mem_src(&t.d, k.stream.data(), k.stream.size());
      jpeg_read_header(&t.d, 1);
      t.d.memory->memory_limit = 2000000;
      jpeg_start_decompress(&t.d);
      disk = corvel::detail::BackingStoreDiskBytes(t.common());
      for (int i = 0; i < 4; ++i) ASSERT_EQ(jpeg_read_scanlines(&t.d, rows, 1), 1u);
    });
    ASSERT_EQ(code, 0) << t.errors.fatal_text;
    // The whole store went to disk before (33.5 MB and 12.9 GB).
    EXPECT_LT(disk, GetParam() ? k.mapped_disk : 64 * 1024);
    EXPECT_TRUE(std::all_of(row.begin(), row.begin() + k.width * t.d.out_color_count,
                            [](uint8_t v) { return v == 128; }));
    jpeg_abort_decompress(&t.d);
  }
}

int OpenFiles() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A progressive image whose later scan header is bad ends in a fatal error
// after earlier scans went to the spilled store: abort closes and unmaps
// the temporary files, and the object then decodes the sound image.
TEST_P(SparseSpill, FatalErrorMidDecodeLeavesNoFile) {
  TempFolder temp;
  const std::vector<uint8_t> whole =
      corvel_test::ReadFile(std::string(MEDIA_CORPUS_DIR) + "/jpeg/prog_testsrc256_420_simple.jpg");
  ASSERT_FALSE(whole.empty());
  std::vector<size_t> scans;
  for (size_t i = 0; i + 1 < whole.size(); ++i)
    if (whole[i] == 0xFF && whole[i + 1] == 0xDA) scans.push_back(i);
  ASSERT_GE(scans.size(), 4u);
  std::vector<uint8_t> bad = whole;
  const size_t sos = scans[3];
  const size_t se = sos + 4 + 1 + 2 * bad[sos + 4] + 1;  // after the length, count, selectors and Ss
  bad[se] = 64;                                           // an end of band past the block
  auto mapped_files = [&] {
    int count = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(temp.path().string()) != std::string::npos) ++count;
    return count;
  };
  const int files_before = OpenFiles();
  TestDecoder t;
  std::vector<uint8_t> row(256 * 3);
  uint8_t* rows[1] = {row.data()};
  int stored = -1;
  auto decode = [&](const std::vector<uint8_t>& jpeg) {
    return t.Run([&] {
      jpeg_mem_src(&t.d, jpeg.data(), jpeg.size());
      jpeg_read_header(&t.d, 1);
      t.d.memory->memory_limit = 0;
      jpeg_start_decompress(&t.d);
      stored = OpenFiles() - files_before;
      while (t.d.rows_read < t.d.out_height) jpeg_read_scanlines(&t.d, rows, 1);
      jpeg_finish_decompress(&t.d);
    });
  };
  EXPECT_NE(decode(bad), 0);
  EXPECT_GT(OpenFiles(), files_before);
  EXPECT_EQ(mapped_files() > 0, GetParam());
  jpeg_abort_decompress(&t.d);
  EXPECT_EQ(OpenFiles(), files_before);
  EXPECT_EQ(mapped_files(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_EQ(decode(whole), 0) << t.errors.fatal_text;
  EXPECT_GT(stored, 0);  // it spilled
  EXPECT_EQ(OpenFiles(), files_before);
  EXPECT_EQ(mapped_files(), 0);
}

// ---- Threads ------------------------------------------------------------------

struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};


// Decodes with its own object; memory_limit > 0 makes a multi-scan stream
// spill to a temporary file.
bool DecodeOnce(const std::vector<uint8_t>& jpeg, long memory_limit, Decoded* out) {
  corvel_support::FatalTrap errors;
  decompress_object d;
  d.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kDrop);
  jpeg_create_decompress(&d);
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, 1);
  if (memory_limit > 0) d.memory->memory_limit = memory_limit;
  jpeg_start_decompress(&d);
  out->width = d.out_width;
  out->height = d.out_height;
  const size_t stride = static_cast<size_t>(d.out_width) * static_cast<size_t>(d.out_color_count);
  out->pixels.resize(stride * d.out_height);
  while (d.rows_read < d.out_height) {
    uint8_t* row = out->pixels.data() + stride * d.rows_read;
    if (jpeg_read_scanlines(&d, &row, 1) != 1) break;
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

bool EncodeOnce(const Decoded& image, bool progressive, std::vector<uint8_t>* jpeg) {
  corvel_support::FatalTrap errors;
  compress_object c;
  c.error_handler = corvel_support::InstallFatalTrap(&errors);
  jpeg_create_compress(&c);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return false;
  }
  c.width = image.width;
  c.height = image.height;
  c.input_channels = 3;
  c.input_space = COLOR_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, 1);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  while (c.next_row < c.height) {
    uint8_t* row = const_cast<uint8_t*>(image.pixels.data()) + stride * c.next_row;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg->assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

// Every thread creates, decodes (spilling the progressive one to temporary
// files), encodes and destroys objects at the same time as the others; each
// result must equal the one made alone. Run under the thread sanitizer this
// shows any shared state.
TEST(Threads, ObjectsOnSeveralThreadsShareNothing) {
  TempFolder temp;
  const std::vector<std::string> names = {"ff_testsrc256_420_q2_opt.jpg", "prog_testsrc256_420_simple.jpg",
                                          "ff_bars40_420_q2_def.jpg"};
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<Decoded> expected(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    inputs.push_back(corvel_test::ReadFile(corvel_test::CorpusPath(names[i])));
    ASSERT_FALSE(inputs.back().empty()) << names[i];
    ASSERT_TRUE(DecodeOnce(inputs.back(), 0, &expected[i])) << names[i];
  }
  std::vector<uint8_t> expected_jpeg;
  ASSERT_TRUE(EncodeOnce(expected[0], true, &expected_jpeg));

  constexpr int kThreads = 6, kRounds = 3;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          Decoded got;
          // A small budget: the progressive file goes through the backing store.
          if (!DecodeOnce(inputs[i], (t + round) % 2 ? 20000 : 0, &got) || got.pixels != expected[i].pixels)
            failures[t]++;
        }
        std::vector<uint8_t> jpeg;
        if (!EncodeOnce(expected[0], true, &jpeg) || jpeg != expected_jpeg) failures[t]++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
