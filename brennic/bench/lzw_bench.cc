// LZW (and PackBits) reading and writing of one 12-megapixel RGB image (4000 x 3000, strips
// of 64 rows) through the strip reader and writer over memory, without and
// with the horizontal predictor, next to the same image uncompressed.
//
// BRENNIC_LZW_IMAGE=path takes the image from that file's first directory
// (8-bit samples) instead of the built-in one (used by compare.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brennic.h"
#include "tests/test_support.h"

namespace {

// TheImage loads or generates the pixels once, and all benchmarks share that copy. WriteImage
// encodes it strip by strip into a memory file and ReadImage decodes it into a buffer of the same
// size. BM_Read prepares its encoded input before timing and checks the pixels afterwards;
// BM_Write encodes afresh in each iteration. Both finish in Report, which relates the image size
// to time and to encoded size, and Cases gives both the same list of compression and predictor
// pairs.
constexpr uint32_t kRowsPerStrip = 64;

void Quiet(const char*, const char*, va_list) {}

// Interleaved 8-bit samples without row padding. The defaults describe the generated image;
// FromFile overwrites them.
struct Image {
  uint32_t width = 4000, height = 3000;
  uint16_t spp = 3;
  std::vector<uint8_t> pixels;
  size_t Row() const { return size_t{width} * spp; }
};

// Smooth colour fields with hard edges and sparse one-level noise.
void Synthetic(Image* img) {
  img->pixels.resize(img->Row() * img->height);
  uint32_t seed = 1;
  size_t i = 0;
  for (uint32_t y = 0; y < img->height; ++y) {
    double cy = std::cos(y / 410.0);
    // The step of 3 relies on spp being 3, which holds because TheImage passes a freshly reset
    // Image.
    for (uint32_t x = 0; x < img->width; ++x, i += 3) {
      seed = seed * 1103515245u + 12345u;
      // Raises red and green by one level in about one pixel in seven, which breaks up otherwise
      // exact repeats.
      int n = (seed >> 16) % 7 == 0 ? 1 : 0;
      int r = 128 + static_cast<int>(100 * std::sin(x / 300.0) * cy) + ((x / 500 + y / 400) % 3 == 0 ? 40 : 0);
      int g = 128 + static_cast<int>(90 * std::sin((x + y) / 520.0));
      int b = static_cast<int>((x * 255 / img->width + y * 255 / img->height) / 2);
      // Red can reach 128 + 100 + 40 + 1 = 269, so it is capped at 255 before the cast, which
      // would otherwise wrap it to 13. It cannot go below 28.
      img->pixels[i] = static_cast<uint8_t>(std::min(255, r + n));
      img->pixels[i + 1] = static_cast<uint8_t>(std::min(255, g + n));
      img->pixels[i + 2] = static_cast<uint8_t>(b);
    }
  }
}

bool FromFile(const char* path, Image* img) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  uint16_t bps = 0;
  // The defaulted getter supplies the TIFF defaults when a tag is absent, so a file without a
  // samples tag yields 1 rather than the 3 preset in Image.
  TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &img->spp);
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &img->width);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &img->height);
  // Comparing the scanline size with Row() also turns away multi-sample files stored in separate
  // planes, whose scanline covers one plane only.
  bool ok = bps == 8 && !TIFFIsTiled(tif) && static_cast<size_t>(TIFFScanlineSize(tif)) == img->Row();
  img->pixels.resize(img->Row() * img->height);
  // Starts with the result of the checks above, so a rejected file has no rows read, and the first
  // failing row ends the loop.
  for (uint32_t y = 0; ok && y < img->height; ++y) ok = TIFFReadScanline(tif, img->pixels.data() + y * img->Row(), y, 0) == 1;
  TIFFClose(tif);
  return ok;
}

const Image& TheImage() {
  static Image img = [] {
    Image i;
    const char* path = std::getenv("BRENNIC_LZW_IMAGE");
    if (path == nullptr || !FromFile(path, &i)) {
      // A failed FromFile may already have changed the dimensions and samples, so the defaults are
      // restored before generating.
      i = Image();
      Synthetic(&i);
    }
    return i;
  }();
  return img;
}

bool WriteImage(TIFF* tif, uint16_t compression, uint16_t predictor) {
  const Image& img = TheImage();
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, img.width);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, img.height);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, img.spp);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, TIFF_PLANAR_CONTIG);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, img.spp >= 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, kRowsPerStrip);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, compression);
  // The predictor tag is set after the compression because the codec defines it; the other schemes
  // ignore the argument.
  if (compression == TIFF_COMPRESSION_LZW) TIFFSetField(tif, TIFF_TAG_PREDICTOR, predictor);
  const size_t row = img.Row();
  for (uint32_t s = 0; s * kRowsPerStrip < img.height; ++s) {
    const size_t rows = std::min(kRowsPerStrip, img.height - s * kRowsPerStrip);
    // The strip is passed straight from the shared image, so no copy is timed. The pixels must
    // come through the write unchanged, as later benchmarks and the check in BM_Read use them.
    auto* data = const_cast<uint8_t*>(img.pixels.data() + s * kRowsPerStrip * row);
    if (TIFFWriteEncodedStrip(tif, s, data, static_cast<int32_t>(rows * row)) < 0) return false;
  }
  return TIFFWriteDirectory(tif) == 1;
}

bool ReadImage(TIFF* tif, std::vector<uint8_t>& out) {
  const uint32_t n = TIFFNumberOfStrips(tif);
  out.resize(TheImage().pixels.size());
  size_t at = 0;
  for (uint32_t s = 0; s < n; ++s) {
    int32_t got = TIFFReadEncodedStrip(tif, s, out.data() + at, -1);
    if (got < 0) return false;
    at += static_cast<size_t>(got);
  }
  // A total that falls short of the image counts as a failed read, even if each strip succeeded.
  return at == out.size();
}

void Report(benchmark::State& state, size_t encoded) {
  const Image& img = TheImage();
  // This flag multiplies the value by the iteration count and divides by time, so one image's
  // megapixels are enough: 12 for the default size.
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(img.width) * img.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  // Raw pixel bytes over the whole file size, so header and directory slightly lower the ratio.
  state.counters["ratio"] = static_cast<double>(img.pixels.size()) / static_cast<double>(encoded);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.pixels.size()));
}

// range(0): compression; range(1): predictor.
void BM_Read(benchmark::State& state) {
  TIFFSetWarningHandler(Quiet);
  brennic_test::MemFile m;
  TIFF* w = brennic_test::OpenMem(m, "w", "memory");
  if (w == nullptr || !WriteImage(w, static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)))) {
    state.SkipWithError("write failed");
    return;
  }
  TIFFClose(w);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    TIFF* tif = brennic_test::OpenMem(m, "r", "memory");
    if (tif == nullptr || !ReadImage(tif, out)) {
      state.SkipWithError("read failed");
      break;
    }
    TIFFClose(tif);
    benchmark::DoNotOptimize(out.data());
  }
  // Runs after the timed loop and checks the last image decoded.
  if (out != TheImage().pixels) state.SkipWithError("read back other pixels");
  Report(state, m.data.size());
}

void BM_Write(benchmark::State& state) {
  TIFFSetWarningHandler(Quiet);
  size_t encoded = 0;
  for (auto _ : state) {
    brennic_test::MemFile m;
    // Reserves the raw size plus 1 MiB up front to keep buffer regrowth out of the measurement.
    m.data.reserve(TheImage().pixels.size() + (1 << 20));
    TIFF* tif = brennic_test::OpenMem(m, "w", "memory");
    if (tif == nullptr ||
        !WriteImage(tif, static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(1)))) {
      state.SkipWithError("write failed");
      break;
    }
    TIFFClose(tif);
    // Read after TIFFClose, so that what closing writes is included, and before m goes out of
    // scope.
    encoded = m.data.size();
  }
  Report(state, encoded);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"compression", "predictor"});
  // The order must match range(0) and range(1) in the benchmarks; predictor 1 means none and 2
  // means horizontal differencing.
  b->Args({TIFF_COMPRESSION_NONE, 1});
  b->Args({TIFF_COMPRESSION_LZW, 1});
  b->Args({TIFF_COMPRESSION_LZW, 2});
  b->Args({TIFF_COMPRESSION_PACKBITS, 1});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Read)->Apply(Cases);
BENCHMARK(BM_Write)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();
