// Fax decoding and encoding of an A4 page at 300 dpi (2480 x 3508), one
// strip, over memory: a text-like page and a dense halftone-like page, in
// Group 4, Group 3 2-D and modified Huffman. Rates are pages per second.
//
// `brennic_fax_bench --write-pages DIR` writes the six files instead (for
// compare.sh, which reads them with ffmpeg too).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brennic.h"
#include "tests/test_support.h"

namespace {

// Builds two synthetic bilevel pages once, pushes them through WritePage with each entry of
// kSchemes, and times encoding and decoding separately. main either writes the six files and
// exits, or registers a decode and an encode benchmark for each pair of page and scheme before
// running them. The pages cached by Page are shared, so each user copies one before handing it to
// the library, and BM_Decode compares its last result with the cached original.
constexpr uint32_t kWidth = 2480, kHeight = 3508;
constexpr uint32_t kRowBytes = (kWidth + 7) / 8;

// Installed as the warning handler so that library warnings neither reach the terminal nor add
// output time to a timed loop.
void Quiet(const char*, const char*, va_list) {}

// Lines of glyph-sized marks with word gaps, in page margins.
std::vector<uint8_t> TextPage() {
  std::vector<uint8_t> px(static_cast<size_t>(kRowBytes) * kHeight, 0);
  // The fixed seed gives the same glyph sequence on each run, so rates and coded sizes stay
  // comparable.
  uint32_t seed = 7;
  for (uint32_t line = 0; line < 80; ++line) {
    const uint32_t top = 250 + line * 40;
    uint32_t x = 240;
    while (x < kWidth - 240) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t glyph_w = 10 + (seed >> 16) % 14;
      if ((seed >> 8) % 7 == 0) {
        x += 18;  // word gap
        continue;
      }
      for (uint32_t y = 0; y < 28; ++y) {
        for (uint32_t gx = 0; gx < glyph_w && x + gx < kWidth - 240; ++gx) {
          // Strokes: a stem, a bar and a bowl edge, varying per glyph.
          const uint32_t k = (seed >> 20) & 7;
          // The low three bits of k pick the strokes: k = 5 gives a stem and edges without a bar,
          // and k = 0 leaves the glyph blank.
          const bool stem = gx < 3 && (k & 1);
          const bool bar = (y == 12 + k || y == 13 + k) && (k & 2);
          // The edges are the last two columns (gx 8 and 9 for a width of 10), the top three rows
          // and the bottom three.
          const bool edge = (gx + 1 >= glyph_w - 1 || y < 3 || y > 24) && (k & 4);
          if (stem || bar || edge) {
            const uint32_t px_x = x + gx, px_y = top + y;
            // The leftmost pixel sits in the high bit: px_x = 10 sets 0x20 in byte 1 of the row.
            px[static_cast<size_t>(px_y) * kRowBytes + px_x / 8] |= static_cast<uint8_t>(0x80 >> (px_x % 8));
          }
        }
      }
      x += glyph_w + 3;
    }
  }
  return px;
}

// An ordered-dither of smooth shading: changes of colour every few pixels.
std::vector<uint8_t> HalftonePage() {
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  std::vector<uint8_t> px(static_cast<size_t>(kRowBytes) * kHeight, 0);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const int level = static_cast<int>((x * 7 + y * 5) / 97 + (x / 311 + y / 173) * 3) % 17;
      // Thresholds run from 0 to 15 and level from 0 to 16, so a 4 x 4 cell of constant level 0
      // stays white, level 5 blackens five of its pixels and level 16 fills it.
      if (level > kBayer[y & 3][x & 3])
        px[static_cast<size_t>(y) * kRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  return px;
}

struct Scheme {
  const char* name;
  uint16_t compression;
  // Reaches the library only for Group 3, where bit 0 selects 2-D coding; WritePage ignores it for
  // the other two.
  uint32_t options;
};
const Scheme kSchemes[] = {{"g4", TIFF_COMPRESSION_CCITT_FAX4, 0},
                           {"g3_2d", TIFF_COMPRESSION_CCITT_FAX3, 1},
                           {"mh", TIFF_COMPRESSION_CCITT_RLE, ~0u}};

bool WritePage(TIFF* tif, const Scheme& s, std::vector<uint8_t>& px) {
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, kWidth);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, kHeight);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 1);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 1);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_MIN_IS_WHITE);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, s.compression);
  // The options tag belongs to the codec, which setting the compression installs, so this must
  // come after it.
  if (s.compression == TIFF_COMPRESSION_CCITT_FAX3) TIFFSetField(tif, TIFF_TAG_T4_OPTIONS, s.options);
  TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 300.0);
  TIFFSetField(tif, TIFF_TAG_Y_RESOLUTION, 300.0);
  TIFFSetField(tif, TIFF_TAG_RESOLUTION_UNIT, TIFF_RESUNIT_INCH);
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, kHeight);
  if (TIFFWriteEncodedStrip(tif, 0, px.data(), static_cast<int32_t>(px.size())) < 0) return false;
  return TIFFWriteDirectory(tif) == 1;
}

std::vector<uint8_t>& Page(int which) {
  // Both pages are built on the first call and kept, in the same order as kPageNames.
  static std::vector<uint8_t> pages[2] = {TextPage(), HalftonePage()};
  return pages[which];
}
const char* const kPageNames[2] = {"text", "halftone"};

void BM_Decode(benchmark::State& state, int page, const Scheme* s) {
  TIFFSetWarningHandler(Quiet);
  brennic_test::MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  std::vector<uint8_t> px = Page(page);
  if (!WritePage(tif, *s, px)) state.SkipWithError("write failed");
  TIFFClose(tif);
  std::vector<uint8_t> out(px.size());
  for (auto _ : state) {
    tif = brennic_test::OpenMem(f, "r");
    if (TIFFReadEncodedStrip(tif, 0, out.data(), -1) < 0) state.SkipWithError("read failed");
    TIFFClose(tif);
  }
  // Checked once, after the loop, so the comparison is not part of the measured time.
  if (out != Page(page)) state.SkipWithError("decoded page differs");
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Counts the whole file in memory, header and directory included, not just the strip.
  state.counters["coded_bytes"] = static_cast<double>(f.data.size());
}

void BM_Encode(benchmark::State& state, int page, const Scheme* s) {
  TIFFSetWarningHandler(Quiet);
  std::vector<uint8_t> px = Page(page);
  for (auto _ : state) {
    brennic_test::MemFile f;
    f.data.reserve(1 << 20);
    TIFF* tif = brennic_test::OpenMem(f, "w");
    if (!WritePage(tif, *s, px)) state.SkipWithError("write failed");
    TIFFClose(tif);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-pages") == 0) {
    for (int page = 0; page < 2; ++page)
      for (const Scheme& s : kSchemes) {
        const std::string path = std::string(argv[2]) + "/" + kPageNames[page] + "_" + s.name + ".tif";
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        std::vector<uint8_t> px = Page(page);
        if (tif == nullptr || !WritePage(tif, s, px)) return 1;
        TIFFClose(tif);
      }
    return 0;
  }
  for (int page = 0; page < 2; ++page)
    for (const Scheme& s : kSchemes) {
      const std::string tail = std::string(kPageNames[page]) + "/" + s.name;
      // The pointer to s stays valid until the benchmarks run because s refers to an element of
      // the static kSchemes, not to a loop copy.
      benchmark::RegisterBenchmark(("BM_Decode/" + tail).c_str(), BM_Decode, page, &s)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Encode/" + tail).c_str(), BM_Encode, page, &s)->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
