// Pools, row arrays, the budget, and virtual arrays with their backing store.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/cpu.h"
#include "core/memory_manager.h"
#include "test_support.h"

using corvel_test::InstallRecordingErrors;
using corvel_test::RecordingErrors;

namespace {

int OpenFileCount() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A decompression object with a recording error manager, torn down at the end.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.error_handler = InstallRecordingErrors(&errors_, true);
    errors_.emitted_codes = &codes_;
    errors_.emitted_texts = &texts_;
    jpeg_create_decompress(&d_);
    o_ = reinterpret_cast<common_object*>(&d_);
    mem_ = o_->memory;
  }
  void TearDown() override { jpeg_destroy(o_); }

  // Each runs one call and returns the fatal code it raised (0 if none).
  int SmallFails(int lifetime, size_t size) {
    if (setjmp(errors_.jump)) return errors_.fatal_code;
    mem_->get_small(o_, lifetime, size);
    return 0;
  }
  int LargeFails(int lifetime, size_t size) {
    if (setjmp(errors_.jump)) return errors_.fatal_code;
    mem_->get_large(o_, lifetime, size);
    return 0;
  }
  int AccessFails(virtual_array* va, uint32_t start, uint32_t count, bool writable, uint8_t*** rows = nullptr) {
    if (setjmp(errors_.jump)) return errors_.fatal_code;
    uint8_t** r = mem_->access_virtual_samples(o_, va, start, count, writable);
    if (rows) *rows = r;
    return 0;
  }
  int RealizeFails() {
    if (setjmp(errors_.jump)) return errors_.fatal_code;
    mem_->realize_virtual_arrays(o_);
    return 0;
  }

  RecordingErrors errors_;
  std::vector<int> codes_;
  std::vector<std::string> texts_;
  decompress_object d_;
  common_object* o_ = nullptr;
  memory_manager* mem_ = nullptr;
};

TEST(MemoryBudget, JpegmemParsing) {
  using corvel::detail::ParseMemoryBudget;
  EXPECT_EQ(ParseMemoryBudget("500", 7), 500000);
  EXPECT_EQ(ParseMemoryBudget("5m", 7), 5000000);
  EXPECT_EQ(ParseMemoryBudget("5M", 7), 5000000);
  EXPECT_EQ(ParseMemoryBudget("5k", 7), 5000);
  EXPECT_EQ(ParseMemoryBudget("abc", 7), 7);
  EXPECT_EQ(ParseMemoryBudget("", 7), 7);
  EXPECT_EQ(ParseMemoryBudget(nullptr, 7), 7);
  EXPECT_EQ(ParseMemoryBudget("99999999999999999m", 7), LONG_MAX);
}

TEST(MemoryBudget, CreationReadsTheEnvironment) {
  error_manager err;
  decompress_object d;
  d.error_handler = jpeg_std_error(&err);
  setenv("JPEGMEM", "20m", 1);
  jpeg_create_decompress(&d);
  unsetenv("JPEGMEM");
  EXPECT_EQ(d.memory->memory_limit, 20000000);
  jpeg_destroy_decompress(&d);
  jpeg_create_decompress(&d);
  EXPECT_EQ(d.memory->memory_limit, 1000000);
  jpeg_destroy_decompress(&d);
}

TEST_F(MemoryTest, SmallRequestsAreRoundedAndBounded) {
  auto* a = static_cast<char*>(mem_->get_small(o_, LIFETIME_IMAGE, 1));
  auto* b = static_cast<char*>(mem_->get_small(o_, LIFETIME_IMAGE, 1));
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(SmallFails(LIFETIME_IMAGE, 999999985), 56);
  EXPECT_EQ(errors_.pub.params.ints[0], 1);
  EXPECT_EQ(LargeFails(LIFETIME_IMAGE, 999999985), 56);
  EXPECT_EQ(errors_.pub.params.ints[0], 3);
  for (int bad : {2, -1}) {
    EXPECT_EQ(SmallFails(bad, 8), 15);
    EXPECT_EQ(errors_.pub.params.ints[0], bad);
  }
}

TEST_F(MemoryTest, ReleasingAPoolReturnsItsBytes) {
  long before = corvel::detail::BytesAllocated(o_);
  mem_->get_small(o_, LIFETIME_IMAGE, 100);
  mem_->get_large(o_, LIFETIME_IMAGE, 50000);
  uint8_t** rows = mem_->get_sample_rows(o_, LIFETIME_IMAGE, 33, 7);
  rows[6][32] = 1;
  coef_block** blocks = mem_->get_block_rows(o_, LIFETIME_IMAGE, 3, 2);
  blocks[1][2][63] = 1;
  EXPECT_GT(corvel::detail::BytesAllocated(o_), before + 50000);
  mem_->release_pool(o_, LIFETIME_IMAGE);
  EXPECT_EQ(corvel::detail::BytesAllocated(o_), before);
  mem_->release_pool(o_, LIFETIME_IMAGE);  // twice is harmless
  EXPECT_EQ(corvel::detail::BytesAllocated(o_), before);
}

TEST_F(MemoryTest, HeapRefusalsRaiseTheirCases) {
  mem_->get_small(o_, LIFETIME_IMAGE, 10);  // the first pool exists now
  corvel::detail::SetAllocationFailureAfter(0);
  int small = SmallFails(LIFETIME_IMAGE, 20000);  // needs a new pool
  int small_case = errors_.pub.params.ints[0];
  int large = LargeFails(LIFETIME_OBJECT, 10);
  int large_case = errors_.pub.params.ints[0];
  corvel::detail::SetAllocationFailureAfter(-1);
  EXPECT_EQ(small, 56);
  EXPECT_EQ(small_case, 2);
  EXPECT_EQ(large, 56);
  EXPECT_EQ(large_case, 4);
}

TEST_F(MemoryTest, VirtualArrayWithinBudgetStaysInMemory) {
  virtual_array* va = mem_->request_virtual_samples(o_, LIFETIME_IMAGE, 1, 100, 50, 8);
  mem_->realize_virtual_arrays(o_);
  uint8_t** rows = mem_->access_virtual_samples(o_, va, 40, 8, 0);
  EXPECT_EQ(rows[7][99], 0);  // pre-zeroed, never written
  rows = mem_->access_virtual_samples(o_, va, 0, 8, 1);
  rows[0][0] = 9;
  rows = mem_->access_virtual_samples(o_, va, 0, 1, 0);
  EXPECT_EQ(rows[0][0], 9);
  EXPECT_TRUE(std::find(codes_.begin(), codes_.end(), corvel::detail::kMsgTempOpened) == codes_.end());
}

// Arrays of several megabytes come mapped from the system, already zero,
// and are kept for the next image: the first access of a pre-zeroed row
// must read zeros in either case, writes must stay, releasing must return
// every byte, and refusals fail as for the heap.
TEST_F(MemoryTest, LargeArraysStartAtZeroAndReturnTheirBytes) {
  const long before = corvel::detail::BytesAllocated(o_);
  mem_->memory_limit = 1L << 30;  // the whole array in memory
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    virtual_array* va = mem_->request_virtual_blocks(o_, LIFETIME_IMAGE, 1, 512, 160, 2);  // 10 MiB
    mem_->realize_virtual_arrays(o_);
    for (uint32_t row = 0; row < 160; row += 2) {
      coef_block** rows = mem_->access_virtual_blocks(o_, va, row, 2, 1);
      bool zero = true;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 512; x += x == 481 ? 30 : 37)  // 511 included
          for (int i = 0; i < 64; ++i) zero = zero && rows[y][x][i] == 0;
      ASSERT_TRUE(zero) << row;
      rows[1][511][63] = static_cast<int16_t>(row + 1);  // left behind for the next round to miss
    }
    coef_block** rows = mem_->access_virtual_blocks(o_, va, 158, 2, 0);
    EXPECT_EQ(rows[1][511][63], 159);
    mem_->release_pool(o_, LIFETIME_IMAGE);
    EXPECT_EQ(corvel::detail::BytesAllocated(o_), before);
  }
  EXPECT_TRUE(std::find(codes_.begin(), codes_.end(), corvel::detail::kMsgTempOpened) == codes_.end());
  corvel::detail::SetAllocationFailureAfter(0);
  int large = LargeFails(LIFETIME_IMAGE, size_t{24} << 20);  // more than the kept block holds
  int large_case = errors_.pub.params.ints[0];
  corvel::detail::SetAllocationFailureAfter(-1);
  EXPECT_EQ(large, 56);
  EXPECT_EQ(large_case, 4);
}

long MappedBytes() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * sysconf(_SC_PAGESIZE);
}

// A mapped block kept after its image serves the next image if it fits and
// is returned to the system when an image that did not take it is done.
TEST_F(MemoryTest, KeptBlocksLastOneImage) {
  const long start = MappedBytes();
  mem_->get_large(o_, LIFETIME_IMAGE, size_t{16} << 20);
  mem_->release_pool(o_, LIFETIME_IMAGE);
  EXPECT_GE(MappedBytes() - start, 15L << 20);  // kept
  mem_->release_pool(o_, LIFETIME_IMAGE);        // nothing to release: still kept
  EXPECT_GE(MappedBytes() - start, 15L << 20);
  mem_->get_small(o_, LIFETIME_IMAGE, 100);  // an image that takes none of it
  mem_->release_pool(o_, LIFETIME_IMAGE);
  EXPECT_LT(MappedBytes() - start, 4L << 20);
}

TEST_F(MemoryTest, AccessRules) {
  virtual_array* plain = mem_->request_virtual_samples(o_, LIFETIME_IMAGE, 0, 16, 20, 4);
  virtual_array* zeroed = mem_->request_virtual_samples(o_, LIFETIME_IMAGE, 1, 16, 20, 4);
  EXPECT_EQ(AccessFails(plain, 0, 4, false), 23);  // not realized yet
  mem_->realize_virtual_arrays(o_);
  EXPECT_EQ(AccessFails(plain, 0, 4, false), 23);  // read before written
  EXPECT_EQ(AccessFails(plain, 0, 5, true), 23);   // more than max access
  EXPECT_EQ(AccessFails(plain, 18, 4, true), 23);  // past the end
  EXPECT_EQ(AccessFails(plain, 0, 4, true), 0);
  EXPECT_EQ(AccessFails(plain, 8, 4, true), 23);  // the writer skipped rows 4..7
  EXPECT_EQ(AccessFails(zeroed, 8, 4, false), 0);  // a reader may look ahead
  EXPECT_EQ(AccessFails(zeroed, 8, 4, true), 23);
  EXPECT_EQ(RealizeFails(), 0);  // nothing pending: no effect
  virtual_array* object_lifetime = nullptr;
  if (!setjmp(errors_.jump)) object_lifetime = mem_->request_virtual_blocks(o_, LIFETIME_OBJECT, 0, 1, 1, 1);
  EXPECT_EQ(object_lifetime, nullptr);
  EXPECT_EQ(errors_.fatal_code, 15);
}

// Fills row r with a pattern that depends on r and the column.
uint8_t Pattern(uint32_t r, uint32_t x) { return static_cast<uint8_t>(r * 7 + x * 13 + (r >> 3)); }

class SpillTest : public MemoryTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvel_spill_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", dir_.c_str(), 1);  // no trailing '/': the prefix adds one
    MemoryTest::SetUp();
    errors_.pub.verbosity = 1;
  }
  void TearDown() override {
    MemoryTest::TearDown();
    corvel::detail::SetStoreMapping(true);
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }
  bool DirectoryEmpty() { return std::filesystem::is_empty(dir_); }
  // Mappings of this test's temporary files.
  int MappedFileCount() {
    int count = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(dir_.string() + "/JPG") != std::string::npos) ++count;
    return count;
  }

  std::filesystem::path dir_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

// The two backing stores: the file mapped (the default), and read and
// write calls moving packed rows (where mapping fails).
class StoreTest : public SpillTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SpillTest::SetUp();
    corvel::detail::SetStoreMapping(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Mapped" : "ReadWrite"; });

TEST_P(StoreTest, OverBudgetArraySpillsAndReadsBackThroughWindowMoves) {
  constexpr uint32_t kWidth = 5000, kRows = 100, kAccess = 16;
  int files_before = OpenFileCount();
  virtual_array* va = mem_->request_virtual_samples(o_, LIFETIME_IMAGE, 0, kWidth, kRows, kAccess);
  virtual_array* blocks = mem_->request_virtual_blocks(o_, LIFETIME_IMAGE, 1, 2, 10, 5);
  // Room for two minimum heights of both arrays: the sample array spills.
  mem_->memory_limit = corvel::detail::BytesAllocated(o_) + 2 * (kAccess * kWidth + 5 * 128 * 2) + 1000;
  mem_->realize_virtual_arrays(o_);
  ASSERT_GE(texts_.size(), 1u);
  std::string expected_prefix = dir_.string() + "/JPG1";
  const std::string& opened = texts_[0];
  ASSERT_EQ(opened.rfind("Opened temporary file ", 0), 0u) << opened;
  std::string name = opened.substr(std::strlen("Opened temporary file "));
  EXPECT_EQ(name.rfind(expected_prefix, 0), 0u) << name;
  EXPECT_EQ(name.size(), expected_prefix.size() + 6);
  EXPECT_EQ(OpenFileCount(), files_before + 1) << ::testing::PrintToString(texts_);
  EXPECT_TRUE(DirectoryEmpty());  // the name is gone, the open file remains
  EXPECT_EQ(MappedFileCount(), GetParam() ? 1 : 0);

  for (uint32_t start = 0; start < kRows; start += kAccess) {
    uint32_t n = std::min(kAccess, kRows - start);
    uint8_t** rows = mem_->access_virtual_samples(o_, va, start, n, 1);
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t x = 0; x < kWidth; ++x) rows[r][x] = Pattern(start + r, x);
  }
  // Forward to the end, back to the middle, back to the start, forward again.
  for (uint32_t start : {90u, 10u, 0u, 40u, 84u, 3u}) {
    uint8_t** rows = mem_->access_virtual_samples(o_, va, start, 10, 0);
    for (uint32_t r = 0; r < 10; ++r)
      for (uint32_t x = 0; x < kWidth; x += 97) ASSERT_EQ(rows[r][x], Pattern(start + r, x)) << start + r;
  }
  // Rewriting rows after a window move reaches the file too.
  uint8_t** rows = mem_->access_virtual_samples(o_, va, 50, 1, 1);
  rows[0][0] = 77;
  mem_->access_virtual_samples(o_, va, 0, 16, 0);
  rows = mem_->access_virtual_samples(o_, va, 50, 1, 0);
  EXPECT_EQ(rows[0][0], 77);
  coef_block** b = mem_->access_virtual_blocks(o_, blocks, 8, 2, 0);
  EXPECT_EQ(b[1][1][63], 0);

  jpeg_abort(o_);
  EXPECT_EQ(OpenFileCount(), files_before);
  EXPECT_EQ(MappedFileCount(), 0);
  EXPECT_EQ(texts_.back().rfind("Closed temporary file ", 0), 0u);
}

// A window stepped by less than its size keeps the rows it shares with the
// next position: they must come out as last written, whether they moved up or
// down in the window and whether the window was dirty, and rows that left a
// dirty window must reach the file.
TEST_P(StoreTest, OverlappingWindowMovesKeepSharedRows) {
  constexpr uint32_t kWidth = 1000, kRows = 60, kAccess = 6;
  virtual_array* va = mem_->request_virtual_samples(o_, LIFETIME_IMAGE, 0, kWidth, kRows, kAccess);
  mem_->memory_limit = corvel::detail::BytesAllocated(o_) + kAccess * kWidth + 500;  // a window of 6 rows
  mem_->realize_virtual_arrays(o_);
  std::vector<uint8_t> want(static_cast<size_t>(kRows) * kWidth);
  auto write = [&](uint32_t start, uint32_t count, uint8_t salt) {
    uint8_t** rows = mem_->access_virtual_samples(o_, va, start, count, 1);
    for (uint32_t r = 0; r < count; ++r)
      for (uint32_t x = 0; x < kWidth; ++x) rows[r][x] = want[(start + r) * kWidth + x] = Pattern(start + r, x) ^ salt;
  };
  auto check = [&](uint32_t start, uint32_t count) {
    uint8_t** rows = mem_->access_virtual_samples(o_, va, start, count, 0);
    for (uint32_t r = 0; r < count; ++r)
      ASSERT_EQ(std::memcmp(rows[r], &want[(start + r) * kWidth], kWidth), 0) << "row " << start + r;
  };
  for (uint32_t start = 0; start < kRows; start += 2) write(start, 2, 0);
  // Forward by one row with three-row reads, as block smoothing reads.
  for (uint32_t start = 0; start + 3 <= kRows; ++start) check(start, 3);
  // Backward by two, rewriting the middle row each time: the window is
  // dirty as it moves.
  for (uint32_t start = kRows - 3; start >= 2; start -= 2) {
    check(start, 3);
    write(start + 1, 1, static_cast<uint8_t>(start + 1));
  }
  // Forward by one again, rewriting as it goes, then the whole array.
  for (uint32_t start = 0; start + 4 <= kRows; start += 1) {
    check(start, 4);
    write(start, 1, 0x5a);
  }
  for (uint32_t start = 0; start < kRows; start += kAccess) check(start, kAccess);
  for (uint32_t start = kRows - kAccess;; start -= kAccess) {
    check(start, kAccess);
    if (start == 0) break;
  }
}

// Zero data never reaches the disk, rows cleared after being written read
// back as zeros, and data around them survives; rows are not page-sized, so
// zero and non-zero runs meet inside pages.
TEST_F(SpillTest, StoreKeepsZeroDataOffTheDisk) {
  corvel::detail::SetStoreMapping(false);
  constexpr uint32_t kWidth = 3000, kRows = 64, kAccess = 8;
  virtual_array* va = mem_->request_virtual_samples(o_, LIFETIME_IMAGE, 1, kWidth, kRows, kAccess);
  mem_->memory_limit = corvel::detail::BytesAllocated(o_) + kAccess * kWidth + 1000;  // one window of 8 rows
  mem_->realize_virtual_arrays(o_);
  auto marked = [](uint32_t r) { return r % 8 == 3; };
  auto column = [](uint32_t r) { return (r * 37) % kWidth; };
  for (uint32_t start = 0; start < kRows; start += kAccess) {
    uint8_t** rows = mem_->access_virtual_samples(o_, va, start, kAccess, 1);
    for (uint32_t r = 0; r < kAccess; ++r)
      if (marked(start + r)) rows[r][column(start + r)] = static_cast<uint8_t>(start + r + 1);
  }
  mem_->access_virtual_samples(o_, va, 0, kAccess, 0);  // the last window goes out too
  // Eight marked rows, each one byte in one page: 192,000 bytes of array.
  EXPECT_LE(corvel::detail::BackingStoreDiskBytes(o_), 8 * 8192);
  auto expect_rows = [&](uint32_t cleared) {
    for (uint32_t start = 0; start < kRows; start += kAccess) {
      uint8_t** rows = mem_->access_virtual_samples(o_, va, start, kAccess, 0);
      for (uint32_t r = 0; r < kAccess; ++r) {
        const uint32_t row = start + r;
        for (uint32_t x = 0; x < kWidth; ++x) {
          const uint8_t want = marked(row) && row != cleared && x == column(row) ? static_cast<uint8_t>(row + 1) : 0;
          ASSERT_EQ(rows[r][x], want) << "row " << row << " column " << x;
        }
      }
    }
  };
  expect_rows(kRows);
  // Row 43 was written; clearing it must reach the file, not leave old data.
  uint8_t** rows = mem_->access_virtual_samples(o_, va, 40, kAccess, 1);
  std::memset(rows[3], 0, kWidth);
  expect_rows(43);
}

// Blocks of every kind the packing meets: all zero, a DC alone, sparse,
// every coefficient set (wider packed than plain), and values whose only set
// bits are in the high byte or the sign.
void FillBlocks(coef_block* blocks, uint32_t count, int kind, std::mt19937* rng) {
  for (uint32_t b = 0; b < count; ++b) {
    int16_t* c = blocks[b];
    std::memset(c, 0, sizeof(coef_block));
    const int k = kind >= 0 ? kind : static_cast<int>((*rng)() % 5);
    if (k == 1) c[0] = static_cast<int16_t>((*rng)() % 2047 - 1023);
    if (k == 2)
      for (int i = 0; i < 6; ++i) c[(*rng)() % 64] = static_cast<int16_t>((*rng)() % 65 - 32);
    if (k == 3)
      for (int i = 0; i < 64; ++i) c[i] = static_cast<int16_t>((*rng)() % 255 + 1);
    if (k == 4) {
      c[(*rng)() % 64] = static_cast<int16_t>(0x0100);
      c[(*rng)() % 64] = static_cast<int16_t>(-32768);
      c[63] = 1;
    }
  }
}

// The packing kernels: the fast one writes what the reference writes, and
// both give back exactly the blocks they packed.
TEST(CoefRowPacking, KernelsAgreeAndRoundTrip) {
  using corvel::detail::CoefRowPacker;
  const CoefRowPacker reference = corvel::detail::CoefRowPackerFor(0);
  const CoefRowPacker fast = corvel::detail::CoefRowPackerFor(corvel::detail::CpuFlags());
  std::mt19937 rng(7);
  for (uint32_t count : {1u, 3u, 64u, 257u}) {
    for (int kind = -1; kind <= 4; ++kind) {
      SCOPED_TRACE(::testing::Message() << count << " blocks of kind " << kind);
      std::vector<coef_block> blocks(count);
      FillBlocks(blocks.data(), count, kind, &rng);
      const size_t room = count * (2 + sizeof(coef_block)) + 32;
      std::vector<unsigned char> a(room, 0xAA), b(room, 0x55);
      const size_t na = reference.pack(blocks.data(), count, a.data());
      const size_t nb = fast.pack(blocks.data(), count, b.data());
      ASSERT_EQ(na, nb);
      const std::vector<unsigned char> zeros(count * sizeof(coef_block), 0);
      EXPECT_EQ(na == 0, std::memcmp(blocks.data(), zeros.data(), zeros.size()) == 0);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), na), 0);
      for (const CoefRowPacker& k : {reference, fast}) {
        std::vector<coef_block> back(count);
        std::memset(back.data(), 0x7F, count * sizeof(coef_block));
        if (na == 0) continue;  // an all-zero row is not stored at all
        k.unpack(a.data(), count, back.data());
        EXPECT_EQ(std::memcmp(back.data(), blocks.data(), count * sizeof(coef_block)), 0);
      }
    }
  }
}

// A spilled coefficient array goes to the file packed: rows of every kind
// (all zero, rewritten to zero, too dense to pack) read back as written,
// under either packing kernel, and rewriting the array pass after pass
// reuses the file's space instead of growing it.
TEST_F(SpillTest, PackedCoefficientRowsRoundTripAndReuseTheFile) {
  corvel::detail::SetStoreMapping(false);
  constexpr uint32_t kWidth = 50, kRows = 64, kAccess = 4;
  for (unsigned flags : {~0u, 0u}) {
    SCOPED_TRACE(flags);
    corvel::detail::SetCpuFlagsMask(flags);
    virtual_array* va = mem_->request_virtual_blocks(o_, LIFETIME_IMAGE, 1, kWidth, kRows, kAccess);
    mem_->memory_limit = corvel::detail::BytesAllocated(o_) + kAccess * kWidth * 128 + 1000;  // one window
    mem_->realize_virtual_arrays(o_);
    std::vector<coef_block> want(static_cast<size_t>(kRows) * kWidth);
    std::mt19937 rng(11);
    auto check_all = [&](bool backward) {
      for (uint32_t i = 0; i < kRows / kAccess; ++i) {
        const uint32_t start = backward ? kRows - kAccess * (i + 1) : kAccess * i;
        coef_block** rows = mem_->access_virtual_blocks(o_, va, start, kAccess, 0);
        for (uint32_t r = 0; r < kAccess; ++r)
          ASSERT_EQ(std::memcmp(rows[r], &want[(start + r) * kWidth], kWidth * sizeof(coef_block)), 0)
              << "row " << start + r;
      }
    };
    // Passes of mixed rows, then dense ones (stored as they are), then
    // zero ones over data that was there.
    for (int pass = 0; pass < 12; ++pass) {
      for (uint32_t start = 0; start < kRows; start += kAccess) {
        coef_block** rows = mem_->access_virtual_blocks(o_, va, start, kAccess, 1);
        for (uint32_t r = 0; r < kAccess; ++r) {
          const uint32_t row = start + r;
          const int kind = pass < 4 ? (row % 7 == 0 ? 0 : -1) : pass < 10 ? 3 : (row % 2 ? 0 : 2);
          FillBlocks(rows[r], kWidth, kind, &rng);
          std::memcpy(&want[row * kWidth], rows[r], kWidth * sizeof(coef_block));
        }
      }
      ASSERT_NO_FATAL_FAILURE(check_all(pass % 2 == 1));
    }
    // Six dense passes of 409,600 bytes each: the file holds about one.
    EXPECT_LE(corvel::detail::BackingStoreDiskBytes(o_), 3 * kRows * kWidth * 128);
    jpeg_abort(o_);
  }
  corvel::detail::SetCpuFlagsMask(~0u);
}

int SpillThenFail(memory_manager* mem, common_object* o, RecordingErrors* errors) {
  if (setjmp(errors->jump)) return errors->fatal_code;
  virtual_array* va = mem->request_virtual_samples(o, LIFETIME_IMAGE, 0, 4000, 200, 8);
  mem->realize_virtual_arrays(o);
  uint8_t** rows = mem->access_virtual_samples(o, va, 0, 8, 1);
  for (int r = 0; r < 8; ++r) std::memset(rows[r], r, 4000);
  mem->access_virtual_samples(o, va, 100, 8, 1);  // skipped rows: fatal
  return 0;
}

TEST_P(StoreTest, FilesCloseAfterARecoveredFatalError) {
  int files_before = OpenFileCount();
  mem_->memory_limit = 0;
  EXPECT_EQ(SpillThenFail(mem_, o_, &errors_), 23);
  EXPECT_EQ(OpenFileCount(), files_before + 1);
  jpeg_destroy(o_);
  EXPECT_EQ(OpenFileCount(), files_before);
  EXPECT_EQ(MappedFileCount(), 0);
  EXPECT_TRUE(DirectoryEmpty());
}

// Writes and reads back a spilled block array; `fail` makes a write skip rows.
int UseBlocks(common_object* o, virtual_array* blocks, RecordingErrors* errors, bool fail) {
  if (setjmp(errors->jump)) return errors->fatal_code;
  coef_block** rows = o->memory->access_virtual_blocks(o, blocks, 0, 2, 1);
  rows[1][39][63] = 5;
  if (fail) o->memory->access_virtual_blocks(o, blocks, 10, 2, 1);
  EXPECT_EQ(o->memory->access_virtual_blocks(o, blocks, 28, 2, 0)[0][0][0], 0);
  EXPECT_EQ(o->memory->access_virtual_blocks(o, blocks, 0, 2, 0)[1][39][63], 5);
  return 0;
}

// Objects by the dozen, each spilling two arrays and half of them ending in
// a fatal error between writes: no file, descriptor or mapping outlives its
// object, whether it is aborted and reused or destroyed.
TEST_P(StoreTest, ManyObjectsLeaveNothingBehind) {
  const int files_before = OpenFileCount();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    RecordingErrors errors;
    decompress_object d;
    d.error_handler = InstallRecordingErrors(&errors, true);
    jpeg_create_decompress(&d);
    auto* o = reinterpret_cast<common_object*>(&d);
    o->memory->memory_limit = 0;
    for (int image = 0; image < 2; ++image) {
      virtual_array* blocks = o->memory->request_virtual_blocks(o, LIFETIME_IMAGE, 1, 40, 30, 2);
      EXPECT_EQ(SpillThenFail(o->memory, o, &errors), 23);  // realizes both arrays
      EXPECT_EQ(UseBlocks(o, blocks, &errors, i % 2 == 1), i % 2 ? 23 : 0);
      EXPECT_EQ(OpenFileCount(), files_before + 2);
      EXPECT_EQ(MappedFileCount(), GetParam() ? 2 : 0);
      jpeg_abort(o);
      EXPECT_EQ(OpenFileCount(), files_before);
    }
    if (i % 3 == 0) {  // destroyed with its files open
      if (setjmp(errors.jump) == 0) SpillThenFail(o->memory, o, &errors);
      EXPECT_EQ(OpenFileCount(), files_before + 1);
    }
    jpeg_destroy(o);
  }
  EXPECT_EQ(OpenFileCount(), files_before);
  EXPECT_EQ(MappedFileCount(), 0);
  EXPECT_TRUE(DirectoryEmpty());
}

// The mapped store hands out rows of the file's mapping: the object holds
// no window of its own, the file grows only as rows are written (a reader
// looking ahead sees zeros and adds nothing), and rows written through one
// access are there for the next, wherever the window went between.
TEST_F(SpillTest, MappedStoreGrowsWithTheRowsWritten) {
  constexpr uint32_t kWidth = 64, kRows = 400, kAccess = 4;  // 8 KiB rows, 3.2 MB in all
  virtual_array* va = mem_->request_virtual_blocks(o_, LIFETIME_IMAGE, 1, kWidth, kRows, kAccess);
  const long before = corvel::detail::BytesAllocated(o_);
  mem_->memory_limit = before + 8 * kWidth * 128;  // a window of two minimum heights
  mem_->realize_virtual_arrays(o_);
  ASSERT_EQ(MappedFileCount(), 1);
  EXPECT_LT(corvel::detail::BytesAllocated(o_) - before, 2 * kWidth * 128);  // one zero row and pointers
  auto file_bytes = [&] {
    struct stat info;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().find(dir_.string()) == 0 &&
          stat(entry.path().c_str(), &info) == 0)
        return static_cast<long long>(info.st_size);
    }
    return -1LL;
  };
  EXPECT_EQ(file_bytes(), 0);
  coef_block** rows = mem_->access_virtual_blocks(o_, va, 396, 4, 0);  // ahead of every write
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(rows[r][x][x % 64], 0);
  EXPECT_EQ(file_bytes(), 0);
  for (uint32_t start = 0; start < 100; start += kAccess) {
    rows = mem_->access_virtual_blocks(o_, va, start, kAccess, 1);
    for (uint32_t r = 0; r < kAccess; ++r) rows[r][(start + r) % kWidth][7] = static_cast<int16_t>(start + r + 1);
  }
  const long long written = 100LL * kWidth * 128;
  EXPECT_GE(file_bytes(), written);
  EXPECT_LE(file_bytes(), written + (1LL << 20));  // grown a step at a time, not to the whole array
  rows = mem_->access_virtual_blocks(o_, va, 96, 4, 0);
  EXPECT_EQ(rows[3][99 % kWidth][7], 100);
  EXPECT_EQ(rows[3][0][7], 0);
  for (uint32_t start : {0u, 50u, 3u}) {
    rows = mem_->access_virtual_blocks(o_, va, start, kAccess, 0);
    for (uint32_t r = 0; r < kAccess; ++r) ASSERT_EQ(rows[r][(start + r) % kWidth][7], static_cast<int16_t>(start + r + 1));
  }
  jpeg_abort(o_);
  EXPECT_EQ(MappedFileCount(), 0);
}

TEST(TempDirectory, PrefixFallsBackWhenTmpdirIsUnset) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  unsetenv("TMPDIR");
  char prefix[256];
  corvel::detail::TempDirectoryPrefix(prefix, sizeof(prefix));
  std::string expected = std::filesystem::is_directory("/usr/tmp") ? "/usr/tmp/" : "/tmp/";
  EXPECT_EQ(std::string(prefix), expected);
  setenv("TMPDIR", "/var/spool/x/", 1);
  corvel::detail::TempDirectoryPrefix(prefix, sizeof(prefix));
  EXPECT_EQ(std::string(prefix), "/var/spool/x/");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
