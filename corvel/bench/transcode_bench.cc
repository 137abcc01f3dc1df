// Transcoding speed, single thread: a 12 MP 4:2:0 baseline file rewritten as
// optimised progressive, arithmetic progressive and optimised baseline from
// its coefficients, beside the pixel round trip that would otherwise do the
// job: decode to RGB and encode again at the same quality and coding. MB/s
// counts the source file's bytes. Both objects of both sides get the same
// generous memory budget, so that no whole-image buffer spills to disk.
#include <benchmark/benchmark.h>

#include <setjmp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000, kQuality = 90;

// A photograph-like picture (shading, edges, texture) as a baseline 4:2:0 file.
const std::vector<uint8_t>& Source() {
  static std::vector<uint8_t> jpeg;
  if (!jpeg.empty()) return jpeg;
  std::vector<uint8_t> img(static_cast<size_t>(kWidth) * kHeight * 3);
  unsigned r = 7;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      r = r * 1103515245u + 12345u;
      const double fx = static_cast<double>(x) / kWidth, fy = static_cast<double>(y) / kHeight;
      const int noise = static_cast<int>((r >> 16) % 9) - 4;
      const int block = ((x / 97) + (y / 61)) % 3 * 30;
      for (int c = 0; c < 3; ++c) {
        double v = 100 + 80 * std::sin(fx * (7 + c) + fy * 5) * std::cos(fy * (4 + c)) + block + noise;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        img[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = static_cast<uint8_t>(v);
      }
    }
  error_manager err;
  compress_object c;
  c.error_handler = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  c.width = kWidth;
  c.height = kHeight;
  c.input_channels = 3;
  c.input_space = COLOR_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kQuality, 1);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  while (c.next_row < c.height) {
    uint8_t* row = &img[static_cast<size_t>(c.next_row) * kWidth * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg.assign(buffer, buffer + size);
  std::free(buffer);
  return jpeg;
}

void Report(benchmark::State& state, unsigned long out_size) {
  const double bytes = static_cast<double>(Source().size()) * static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["out_bytes"] = static_cast<double>(out_size);
}

// The objects live in statics: a fatal error jumps over the frames below
// RunTrapped, which hold nothing with a destructor.
corvel_support::FatalTrap trap;
decompress_object d;
compress_object c;
uint8_t* buffer = nullptr;
unsigned long size = 0;

enum Target { kProgressive, kArithmeticProgressive, kOptimisedBaseline };

constexpr long kBudget = 1L << 30;

// The coding of the output. Arithmetic coding adapts as it goes: it has no
// tables to optimise.
void SetCoding(compress_object* out, Target target) {
  if (target != kOptimisedBaseline) jpeg_simple_progression(out);
  out->arithmetic = target == kArithmeticProgressive ? 1 : 0;
  out->optimize_tables = out->arithmetic ? 0 : 1;
}

void Transcode(benchmark::State& state, Target target) {
  const std::vector<uint8_t>& src = Source();
  d.error_handler = corvel_support::InstallFatalTrap(&trap);
  c.error_handler = &trap.err;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  d.memory->memory_limit = kBudget;
  c.memory->memory_limit = kBudget;
  bool ok = true;
  for (auto _ : state) {
    ok = corvel_support::RunTrapped(&trap, [&] {
      jpeg_mem_src(&d, src.data(), src.size());
      jpeg_read_header(&d, 1);
      virtual_array** arrays = jpeg_read_coefficients(&d);
      jpeg_copy_critical_parameters(&d, &c);
      SetCoding(&c, target);
      std::free(buffer);
      buffer = nullptr;
      size = 0;
      jpeg_mem_dest(&c, &buffer, &size);
      jpeg_write_coefficients(&c, arrays);
      jpeg_finish_compress(&c);
      jpeg_finish_decompress(&d);
    });
    if (!ok) break;
  }
  if (!ok) state.SkipWithError(trap.message);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  Report(state, size);
}

void PixelRoundTrip(benchmark::State& state, Target target) {
  const std::vector<uint8_t>& src = Source();
  static std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
  d.error_handler = corvel_support::InstallFatalTrap(&trap);
  c.error_handler = &trap.err;
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  d.memory->memory_limit = kBudget;
  c.memory->memory_limit = kBudget;
  bool ok = true;
  for (auto _ : state) {
    ok = corvel_support::RunTrapped(&trap, [&] {
      jpeg_mem_src(&d, src.data(), src.size());
      jpeg_read_header(&d, 1);
      jpeg_start_decompress(&d);
      while (d.rows_read < d.out_height) {
        uint8_t* rows[16];
        for (int i = 0; i < 16; ++i) rows[i] = &pixels[(static_cast<size_t>(d.rows_read) + i) * kWidth * 3];
        const uint32_t left = d.out_height - d.rows_read;
        jpeg_read_scanlines(&d, rows, left < 16 ? left : 16);
      }
      jpeg_finish_decompress(&d);
      c.width = kWidth;
      c.height = kHeight;
      c.input_channels = 3;
      c.input_space = COLOR_RGB;
      jpeg_set_defaults(&c);
      jpeg_set_quality(&c, kQuality, 1);
      SetCoding(&c, target);
      std::free(buffer);
      buffer = nullptr;
      size = 0;
      jpeg_mem_dest(&c, &buffer, &size);
      jpeg_start_compress(&c, 1);
      while (c.next_row < c.height) {
        uint8_t* rows[16];
        for (int i = 0; i < 16; ++i) rows[i] = &pixels[(static_cast<size_t>(c.next_row) + i) * kWidth * 3];
        const uint32_t left = c.height - c.next_row;
        jpeg_write_scanlines(&c, rows, left < 16 ? left : 16);
      }
      jpeg_finish_compress(&c);
    });
    if (!ok) break;
  }
  if (!ok) state.SkipWithError(trap.message);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  Report(state, size);
}

// Each transcoding beside the pixel round trip to the same coding.
BENCHMARK_CAPTURE(Transcode, 12MP_420_to_optimised_progressive, kProgressive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PixelRoundTrip, 12MP_420_to_optimised_progressive, kProgressive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Transcode, 12MP_420_to_arithmetic_progressive, kArithmeticProgressive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(PixelRoundTrip, 12MP_420_to_arithmetic_progressive, kArithmeticProgressive)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Transcode, 12MP_420_to_optimised_baseline, kOptimisedBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PixelRoundTrip, 12MP_420_to_optimised_baseline, kOptimisedBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
