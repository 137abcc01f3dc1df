// Uncompressed reading and writing of a 4000 x 3000 RGB image by strip and by
// tile, through files, the memory mapping and client procedures over memory,
// next to a plain memcpy of the same bytes (the physical limit).
//
// BRENNIC_BENCH_FILE=path adds a benchmark that reads that file's first
// directory by strip (used by compare.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brennic.h"
#include "tests/test_support.h"

namespace {

// WriteImage turns one generated pixel pattern into a striped or tiled TIFF, and ReadImage pulls
// such a file back through the encoded strip or tile calls. BM_Read draws on inputs that BenchFile
// and BenchMemory create on first use and keep for later runs, while BM_Write produces a new
// output in each iteration. Memory supplies the client procedures for the in-memory cases.
// Temporary names depend on the process id, which lets g_cleanup find the files again at exit.
constexpr uint32_t kWidth = 4000, kHeight = 3000;
// 36,000,000 bytes; widening kWidth first makes the whole product size_t.
constexpr size_t kBytes = size_t{kWidth} * kHeight * 3;
constexpr uint32_t kRowsPerStrip = 64, kTile = 256;

void Quiet(const char*, const char*, va_list) {}

// A growable file image with one position. An open handle keeps a pointer to the object, so it
// must neither move nor die before TIFFClose.
struct Memory {
  std::vector<uint8_t> data;
  uint64_t pos = 0;
  static int32_t Read(void* cd, void* buf, int32_t n) {
    auto* m = static_cast<Memory*>(cd);
    // A read is cut at the end of the data: with 100 bytes and pos 90, a request for 20 returns
    // 10, and at or past the end it returns 0.
    uint64_t k = m->pos >= m->data.size() ? 0 : std::min<uint64_t>(n, m->data.size() - m->pos);
    std::memcpy(buf, m->data.data() + m->pos, k);
    m->pos += k;
    return static_cast<int32_t>(k);
  }
  static int32_t Write(void* cd, void* buf, int32_t n) {
    auto* m = static_cast<Memory*>(cd);
    // Writing past the end grows the data, and resize zeroes any gap left by a seek: 8 bytes, pos
    // 20 and a write of 4 give 24 bytes with 8 to 19 zero.
    if (m->pos + n > m->data.size()) m->data.resize(m->pos + n);
    std::memcpy(m->data.data() + m->pos, buf, n);
    m->pos += n;
    return n;
  }
  static uint64_t Seek(void* cd, uint64_t off, int whence) {
    auto* m = static_cast<Memory*>(cd);
    // Follows the lseek values for whence. A negative offset arrives as a large unsigned number
    // and works by wraparound: whence 2 with -8 on 100 bytes gives 92.
    m->pos = whence == 1 ? m->pos + off : whence == 2 ? m->data.size() + off : off;
    return m->pos;
  }
  // Keeps the data, so the same object can be opened again for reading.
  static int Close(void*) { return 0; }
  static uint64_t Size(void* cd) { return static_cast<Memory*>(cd)->data.size(); }
  // Hands out the vector's own storage, so the mapping holds only while the data is not resized;
  // Unmap therefore has nothing to release.
  static int Map(void* cd, void** base, uint64_t* size) {
    auto* m = static_cast<Memory*>(cd);
    *base = m->data.data();
    *size = m->data.size();
    return 1;
  }
  static void Unmap(void*, void*, uint64_t) {}
  TIFF* Open(const char* mode) {
    // Only the position is reset. Opening with "w" keeps old bytes, so the callers here write into
    // an empty Memory.
    pos = 0;
    return TIFFClientOpen("memory", mode, this, Read, Write, Seek, Close, Size, Map, Unmap);
  }
};

const std::vector<uint8_t>& Pixels() {
  static std::vector<uint8_t> px = [] {
    std::vector<uint8_t> v(kBytes);
    // The shifted term moves the pattern by one every 2048 bytes, so index 0 holds 0 and index
    // 2048 holds 1.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    return v;
  }();
  return px;
}

void SetTags(TIFF* tif, bool tiled) {
  brennic_test::SetImageTags(tif, kWidth, kHeight, 8, 3, TIFF_PLANAR_CONTIG, TIFF_PHOTOMETRIC_RGB);
  if (tiled) {
    TIFFSetField(tif, TIFF_TAG_TILE_WIDTH, kTile);
    TIFFSetField(tif, TIFF_TAG_TILE_LENGTH, kTile);
  } else {
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, kRowsPerStrip);
  }
}

bool WriteImage(TIFF* tif, bool tiled) {
  SetTags(tif, tiled);
  const uint8_t* px = Pixels().data();
  const size_t line = size_t{kWidth} * 3;
  if (tiled) {
    std::vector<uint8_t> tile(size_t{kTile} * kTile * 3);
    for (uint32_t y = 0; y < kHeight; y += kTile)
      for (uint32_t x = 0; x < kWidth; x += kTile) {
        // Tiles on the right edge are only partly covered: at x = 3840 just 160 pixels are copied.
        // The rest of the buffer keeps what an earlier tile left there, which lies outside the
        // image.
        const size_t n = std::min<size_t>(kTile, kWidth - x) * 3;
        for (uint32_t r = 0; r < kTile && y + r < kHeight; ++r)
          std::memcpy(tile.data() + size_t{r} * kTile * 3, px + (y + r) * line + x * 3, n);
        if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0) return false;
      }
  } else {
    std::vector<uint8_t> strip(line * kRowsPerStrip);
    for (uint32_t s = 0; s * kRowsPerStrip < kHeight; ++s) {
      // The last of the 47 strips has 56 rows, since 46 * 64 = 2944.
      const size_t rows = std::min(kRowsPerStrip, kHeight - s * kRowsPerStrip);
      std::memcpy(strip.data(), px + s * kRowsPerStrip * line, rows * line);
      if (TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<int32_t>(rows * line)) < 0) return false;
    }
  }
  return TIFFWriteDirectory(tif) == 1;
}

// Reads the first directory whole into `out` (strip by strip or tile by tile).
bool ReadImage(TIFF* tif, std::vector<uint8_t>& out) {
  if (TIFFIsTiled(tif)) {
    const uint32_t n = TIFFNumberOfTiles(tif);
    const int32_t size = TIFFTileSize(tif);
    // Grows the buffer but never shrinks it, so repeated reads reuse one allocation. Tiles are
    // stored one after another in tile order, not assembled into rows.
    if (out.size() < size_t{n} * size) out.resize(size_t{n} * size);
    for (uint32_t t = 0; t < n; ++t)
      if (TIFFReadEncodedTile(tif, t, out.data() + size_t{t} * size, -1) < 0) return false;
    return true;
  }
  const uint32_t n = TIFFNumberOfStrips(tif);
  const int32_t size = TIFFStripSize(tif);
  if (out.size() < size_t{n} * size) out.resize(size_t{n} * size);
  size_t at = 0;
  for (uint32_t s = 0; s < n; ++s) {
    int32_t got = TIFFReadEncodedStrip(tif, s, out.data() + at, -1);
    if (got < 0) return false;
    // Advancing by the bytes returned packs the strips without gaps, even when the last one is
    // short.
    at += static_cast<size_t>(got);
  }
  return true;
}

std::string TempFile(bool tiled) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/brennic_bench_" + std::to_string(getpid()) +
                     (tiled ? "_tiles.tif" : "_strips.tif");
  return path;
}

const std::string& BenchFile(bool tiled) {
  static std::string paths[2];
  std::string& p = paths[tiled ? 1 : 0];
  // An empty path marks a file not yet written, so each layout is created once per process.
  if (p.empty()) {
    p = TempFile(tiled);
    TIFF* tif = TIFFOpen(p.c_str(), "w");
    if (tif == nullptr || !WriteImage(tif, tiled)) std::abort();
    TIFFClose(tif);
  }
  return p;
}

Memory& BenchMemory(bool tiled) {
  // Static storage gives each Memory a fixed address for the handles that point to it.
  static Memory mems[2];
  Memory& m = mems[tiled ? 1 : 0];
  if (m.data.empty()) {
    TIFF* tif = m.Open("w");
    if (tif == nullptr || !WriteImage(tif, tiled)) std::abort();
    TIFFClose(tif);
  }
  return m;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> out(kBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), Pixels().data(), kBytes);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// range(0): 0 strips, 1 tiles. range(1): 0 file (read calls), 1 file mapped, 2 memory.
void BM_Read(benchmark::State& state) {
  TIFFSetWarningHandler(Quiet);
  const bool tiled = state.range(0) != 0;
  const int64_t source = state.range(1);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // The "m" in the mode turns off memory mapping, which forces the library to use read calls.
    TIFF* tif = source == 2 ? BenchMemory(tiled).Open("r") : TIFFOpen(BenchFile(tiled).c_str(), source == 0 ? "rm" : "r");
    if (tif == nullptr || !ReadImage(tif, out)) {
      state.SkipWithError("read failed");
      break;
    }
    TIFFClose(tif);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts image bytes for tiles too, although the padded edge tiles make the 192 tiles come to
  // 37,748,736 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// range(0): 0 strips, 1 tiles. range(1): 0 file, 1 memory.
void BM_Write(benchmark::State& state) {
  const bool tiled = state.range(0) != 0;
  const bool memory = state.range(1) != 0;
  // The suffix keeps this output apart from the file that BM_Read uses.
  const std::string path = TempFile(tiled) + ".out";
  for (auto _ : state) {
    Memory m;
    if (memory) m.data.reserve(kBytes + (1 << 20));
    TIFF* tif = memory ? m.Open("w") : TIFFOpen(path.c_str(), "w");
    if (tif == nullptr || !WriteImage(tif, tiled)) {
      state.SkipWithError("write failed");
      break;
    }
    TIFFClose(tif);
  }
  // In the memory case there is no such file; unlink then fails and the result is ignored.
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ReadGivenFile(benchmark::State& state) {
  const char* path = std::getenv("BRENNIC_BENCH_FILE");
  TIFFSetWarningHandler(Quiet);
  std::vector<uint8_t> out;
  size_t bytes = 0;
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(path, "r");
    if (tif == nullptr || !ReadImage(tif, out)) {
      state.SkipWithError("read failed");
      break;
    }
    uint32_t h = 0;
    TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
    // Taken from the file's own dimensions, and before TIFFClose because the handle is needed.
    bytes = static_cast<size_t>(TIFFScanlineSize64(tif)) * h;
    TIFFClose(tif);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"tiled", "source"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"tiled", "memory"})->Unit(benchmark::kMillisecond);

struct Cleanup {
  ~Cleanup() {
    for (bool tiled : {false, true}) unlink(TempFile(tiled).c_str());
  }
} g_cleanup;

int RegisterGivenFile() {
  if (std::getenv("BRENNIC_BENCH_FILE") != nullptr)
    benchmark::RegisterBenchmark("BM_ReadGivenFile", BM_ReadGivenFile)->Unit(benchmark::kMillisecond);
  return 0;
}
// The initializer runs before main, which is how a benchmark that depends on the environment gets
// registered alongside BENCHMARK_MAIN.
int g_registered = RegisterGivenFile();

}  // namespace

BENCHMARK_MAIN();
