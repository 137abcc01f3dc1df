// RGBA conversion of a given file's first directory (BRENNIC_BENCH_FILE),
// opening and reading it each time, as compare.sh runs it against ffmpeg
// decoding the same file to rgba. Reports megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "brennic.h"

namespace {

void Quiet(const char*, const char*, va_list) {}

void BM_RGBAGivenFile(benchmark::State& state) {
  const char* path = std::getenv("BRENNIC_BENCH_FILE");
  if (path == nullptr) {
    state.SkipWithError("set BRENNIC_BENCH_FILE");
    return;
  }
  TIFFSetWarningHandler(Quiet);
  std::vector<uint32_t> raster;
  uint64_t pixels = 0;
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(path, "r");
    uint32_t w = 0, h = 0;
    if (tif != nullptr) {
      TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
      TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &h);
      raster.resize(static_cast<size_t>(w) * h);
    }
    if (tif == nullptr || !TIFFReadRGBAImageOriented(tif, w, h, raster.data(), 1, 1)) {
      state.SkipWithError("conversion failed");
      TIFFClose(tif);
      break;
    }
    TIFFClose(tif);
    pixels = static_cast<uint64_t>(w) * h;
    benchmark::DoNotOptimize(raster.data());
  }
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(pixels) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RGBAGivenFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
