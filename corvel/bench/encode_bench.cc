// Encoding speed, single thread: whole images through the public calls into
// a memory destination (megapixels per second), and each encoder kernel per
// instruction set.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common.h"
#include "core/cpu.h"
#include "corvel.h"
#include "dsp/fdct.h"
#include "dsp/rgb_ycc.h"
#include "dsp/huffman_encode.h"
#include "encoder/huffman_codes.h"
#include "encoder/standard_tables.h"

namespace {

using namespace corvel::detail;

// A photograph-like test card: smooth shading, edges and fine texture.
const std::vector<uint8_t>& TestImage(int w, int h) {
  // One image is cached at a time, and a call with another size overwrites the pixels behind
  // references returned earlier. RegisterImages varies the size in its outermost loop, so in
  // registration order the card is built once per size.
  static std::vector<uint8_t> img;
  static int cw = 0, ch = 0;
  if (cw == w && ch == h) return img;
  img.resize(static_cast<size_t>(w) * h * 3);
  // The fixed seed gives the same pixels in every run, which keeps the reported byte counts
  // comparable.
  unsigned r = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The unsigned product wraps modulo 2^32 by definition. The noise is taken from bit 16
      // upwards because the low bits of such a generator repeat after short periods.
      r = r * 1103515245u + 12345u;
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      const int noise = static_cast<int>((r >> 16) % 9) - 4;
      // Evaluated left to right, so the remainder is taken before the scaling and the tiles add 0,
      // 30 or 60. At x = 200, y = 70 the sum is 2 + 1 = 3, which gives 0.
      const int block = ((x / 97) + (y / 61)) % 3 * 30;
      for (int c = 0; c < 3; ++c) {
        double v = 100 + 80 * std::sin(fx * (7 + c) + fy * 5) * std::cos(fy * (4 + c)) + block + noise;
        // With the constants above, v stays between 16 and 244. The clamp keeps the cast to a byte
        // defined if they are changed.
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        img[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(v);
      }
    }
  cw = w;
  ch = h;
  return img;
}

// The arithmetic modes code the same coefficients as the Huffman ones: their
// bytes compare with the optimized (sequential) and progressive sizes.
enum Mode { kBaseline, kOptimized, kProgressive, kArithmetic, kArithmeticProgressive };

// Parameter set-up and header writing are repeated inside the timed loop, so they count as part of
// each image. Creating and destroying the object do not.
void Compress(benchmark::State& state, int w, int h, int quality, bool subsample, Mode mode) {
  const std::vector<uint8_t>& img = TestImage(w, h);
  error_manager err;
  compress_object c;
  c.error_handler = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  uint8_t* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t*> rows(static_cast<size_t>(h));
  // The cast only fits the parameter type of the write call. The pixels belong to TestImage's
  // cache and serve later runs, so they must stay unmodified.
  for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = const_cast<uint8_t*>(&img[static_cast<size_t>(y) * w * 3]);
  for (auto _ : state) {
    c.width = static_cast<uint32_t>(w);
    c.height = static_cast<uint32_t>(h);
    c.input_channels = 3;
    c.input_space = COLOR_RGB;
    // The defaults depend on the input colour space, so that is set first. They also overwrite
    // earlier choices, so quality, sampling, table optimization and progression have to follow,
    // again in every iteration.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, 1);
    // The default gives the first component factors of 2 x 2 against 1 x 1 for the others.
    // Lowering it to 1 x 1 makes all components full size, which is 4:4:4.
    if (!subsample) c.components[0].h_factor = c.components[0].v_factor = 1;
    if (mode == kOptimized) c.optimize_tables = 1;
    if (mode == kProgressive || mode == kArithmeticProgressive) jpeg_simple_progression(&c);
    c.arithmetic = mode == kArithmetic || mode == kArithmeticProgressive ? 1 : 0;
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_start_compress(&c, 1);
    while (c.next_row < c.height) {
      // The library advances next_row, and the last call passes only what is left: 1080 rows make
      // 67 calls of 16 and one of 8.
      uint32_t n = c.height - c.next_row < 16 ? c.height - c.next_row : 16;
      jpeg_write_scanlines(&c, rows.data() + c.next_row, n);
    }
    jpeg_finish_compress(&c);
    benchmark::DoNotOptimize(buffer);
  }
  jpeg_destroy_compress(&c);
  std::free(buffer);
  // The counter holds the total over all iterations, 2.0736 megapixels each for 1920 x 1080, and
  // kIsRate divides it by the elapsed time.
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(w) * h / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  // Every iteration encodes the same image with the same settings, so the size left by the last
  // one stands for all.
  state.counters["bytes"] = static_cast<double>(size);
}

void RegisterImages() {
  struct Size {
    const char* name;
    int w, h;
  };
  const Size sizes[] = {{"2MP", 1920, 1080}, {"12MP", 4000, 3000}};
  for (const Size& s : sizes)
    for (int q : {75, 90})
      for (bool sub : {true, false})
        for (Mode m : {kBaseline, kOptimized, kProgressive, kArithmetic, kArithmeticProgressive}) {
          // This relies on the arithmetic modes coming last in the enum. They run with subsampling
          // only, so each size and quality gets 5 + 3 benchmarks, 32 in total.
          if (m >= kArithmetic && !sub) continue;
          const char* mode = m == kBaseline      ? "baseline"
                             : m == kOptimized   ? "optimized"
                             : m == kProgressive ? "progressive"
                             : m == kArithmetic  ? "arithmetic"
                                                 : "arithmetic_progressive";
          const std::string name = std::string("Compress/") + s.name + "/q" + std::to_string(q) +
                                   (sub ? "/420/" : "/444/") + mode;
          // The lambda runs after this function has returned, so it captures by value. That copies
          // the Size behind the reference s, whose name points to a string literal and stays
          // valid.
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { Compress(st, s.w, s.h, q, sub, m); })
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
}

// ---- kernels -------------------------------------------------------------

struct Rows {
  std::vector<uint8_t> data;
  // These point into data, so a copied Rows would still refer to the storage of the original.
  const uint8_t* rows[16];
  Rows() : data(16 * 64) {
    // The sum is cut to its low eight bits: i = 17 gives 629 + 11 = 640, stored as 128.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + (i >> 4) * 11);
    for (int y = 0; y < 16; ++y) rows[y] = data.data() + 64 * y;
  }
};

// Masks the detected features down to the wanted set and checks that nothing is missing. The full
// mask is restored on both outcomes, so later benchmarks are unaffected. After a false result the
// caller must return without entering its timing loop.
bool Use(benchmark::State& state, unsigned flags) {
  SetCpuFlagsMask(flags);
  const bool ok = CpuFlags() == flags;
  SetCpuFlagsMask(~0u);
  if (!ok) state.SkipWithError("instruction set not available");
  return ok;
}

void BM_Fdct(benchmark::State& state, unsigned flags, int which) {
  if (!Use(state, flags)) return;
  FdctDsp dsp;
  InitFdctDsp(&dsp, flags);
  Rows r;
  alignas(32) int32_t ws[64];
  alignas(32) float fws[64];
  alignas(32) int16_t out[64];
  int32_t div[64];
  // The divisors cycle through 8, 16 and so on up to 72, starting again at i = 9.
  for (int i = 0; i < 64; ++i) div[i] = 8 * (1 + i % 9);
  for (auto _ : state) {
    if (which == 0) dsp.accurate(ws, r.rows, 0);
    if (which == 1) dsp.fast(ws, r.rows, 0);
    if (which == 2) dsp.floating(fws, r.rows, 0);
    if (which == 3) dsp.scaled_16x16(ws, r.rows, 0);
    if (which == 4) dsp.quantize(out, ws, div);
    benchmark::DoNotOptimize(ws);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(fws);
  }
}

void BM_RgbToYcc(benchmark::State& state, unsigned flags) {
  if (!Use(state, flags)) return;
  RgbYccDsp dsp;
  InitRgbYccDsp(&dsp, flags);
  std::vector<int32_t> tables(kRgbYccTableCount * 256);
  BuildRgbYccTables(tables.data());
  const uint32_t w = 1920;
  std::vector<uint8_t> rgb(w * 3, 90), y(w), cb(w), cr(w);
  for (auto _ : state) {
    dsp.rgb_to_ycc(tables.data(), rgb.data(), y.data(), cb.data(), cr.data(), w);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w);
}

void BM_Downsample(benchmark::State& state, unsigned flags) {
  if (!Use(state, flags)) return;
  RgbYccDsp dsp;
  InitRgbYccDsp(&dsp, flags);
  // This is the output width. Each iteration reads two rows of 1920 samples and counts 960 items,
  // so the rate is in output samples.
  const uint32_t w = 960;
  std::vector<uint8_t> a(2 * w, 10), b(2 * w, 20), out(w);
  for (auto _ : state) {
    dsp.h2v2(a.data(), b.data(), out.data(), w);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w);
}

// Blocks shaped like quantized image data: values thinning out with
// frequency, different in every block so branches cannot be learnt.
const int16_t (&ImageLikeBlocks())[256][64] {
  static int16_t blocks[256][64];
  // The initializer of a local static runs once, so all the block benchmarks share identical data.
  static const bool made = [] {
    unsigned r = 1;
    for (auto& block : blocks)
      for (int i = 0; i < 64; ++i) {
        r = r * 1103515245u + 12345u;
        const int row = i / 8, col = i % 8;
        // The DC position gets odds of 64 and is always drawn. Its direct neighbours get 64 / 3 =
        // 21 chances in 64, the last position 64 / 29 = 2. A drawn value lies in -4 to 4 and may
        // itself be zero.
        const unsigned odds = 64u / static_cast<unsigned>(1 + 2 * (row + col));
        block[i] = (r >> 8) % 64 < odds ? static_cast<int16_t>(static_cast<int>((r >> 20) % 9) - 4) : 0;
      }
    return true;
  }();
  (void)made;
  return blocks;
}

void BM_BlockCoder(benchmark::State& state, bool fast) {
  if (fast && !Use(state, kCpuSse2 | kCpuAvx2)) return;
  HuffmanCodes dc, ac;
  DeriveHuffmanCodes(kDcLuminanceTable.code_counts, kDcLuminanceTable.symbols, true, &dc);
  DeriveHuffmanCodes(kAcLuminanceTable.code_counts, kAcLuminanceTable.symbols, false, &ac);
  const auto& blocks = ImageLikeBlocks();
  // This leaves 1024 bytes per block. Even 64 codes of 16 bits with 11 extra bits each take 216
  // bytes, or 432 if every byte needed stuffing.
  std::vector<uint8_t> buf(1 << 18);
  for (auto _ : state) {
    // A fresh writer starts at the front of the buffer in each iteration, so the output is
    // overwritten and does not accumulate.
    BitWriter w{0, 0, buf.data()};
    for (const auto& block : blocks) {
      if (fast) {
        EncodeBlockAvx2(w, block, 3, dc, ac);
      } else {
        EncodeBlockReference(w, block, 3, dc, ac, corvel::detail::natural_order_8, 63);
      }
    }
    benchmark::DoNotOptimize(w.out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

// The statistics pass's recording of the same blocks.
void BM_BlockRecorder(benchmark::State& state, bool fast) {
  if (fast && !Use(state, kCpuSse2 | kCpuAvx2)) return;
  const auto& blocks = ImageLikeBlocks();
  std::vector<uint32_t> entries(256 * 68);
  for (auto _ : state) {
    uint32_t* out = entries.data();
    for (const auto& block : blocks) {
      if (fast) {
        // The returned pointer is where the next block's entries go, and it starts again at the
        // front of the vector in each iteration.
        out = RecordBlockAvx2(out, block, 3, kEntryDc, kEntryAc);
      } else {
        out = RecordBlockReference(out, block, 3, kEntryDc, kEntryAc, corvel::detail::natural_order_8, 63);
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Fdct, accurate_scalar, 0u, 0);
BENCHMARK_CAPTURE(BM_Fdct, accurate_sse2, unsigned{kCpuSse2}, 0);
// Use compares for equality, so each entry lists the complete set of flags its kernel is to be
// chosen with.
BENCHMARK_CAPTURE(BM_Fdct, accurate_avx2, kCpuSse2 | kCpuAvx2, 0);
BENCHMARK_CAPTURE(BM_Fdct, fast_scalar, 0u, 1);
BENCHMARK_CAPTURE(BM_Fdct, fast_avx2, kCpuSse2 | kCpuAvx2, 1);
BENCHMARK_CAPTURE(BM_Fdct, float_scalar, 0u, 2);
BENCHMARK_CAPTURE(BM_Fdct, float_avx2, kCpuSse2 | kCpuAvx2, 2);
BENCHMARK_CAPTURE(BM_Fdct, scaled16_scalar, 0u, 3);
BENCHMARK_CAPTURE(BM_Fdct, scaled16_avx2, kCpuSse2 | kCpuAvx2, 3);
BENCHMARK_CAPTURE(BM_Fdct, quantize_scalar, 0u, 4);
BENCHMARK_CAPTURE(BM_Fdct, quantize_sse2, unsigned{kCpuSse2}, 4);
BENCHMARK_CAPTURE(BM_Fdct, quantize_avx2, kCpuSse2 | kCpuAvx2, 4);
BENCHMARK_CAPTURE(BM_RgbToYcc, scalar, 0u);
BENCHMARK_CAPTURE(BM_RgbToYcc, ssse3, kCpuSse2 | kCpuSsse3);
BENCHMARK_CAPTURE(BM_RgbToYcc, avx2, kCpuSse2 | kCpuSsse3 | kCpuAvx2);
BENCHMARK_CAPTURE(BM_Downsample, h2v2_scalar, 0u);
BENCHMARK_CAPTURE(BM_Downsample, h2v2_sse2, unsigned{kCpuSse2});
BENCHMARK_CAPTURE(BM_Downsample, h2v2_avx2, kCpuSse2 | kCpuAvx2);
BENCHMARK_CAPTURE(BM_BlockCoder, reference, false);
BENCHMARK_CAPTURE(BM_BlockCoder, avx2, true);
BENCHMARK_CAPTURE(BM_BlockRecorder, reference, false);
BENCHMARK_CAPTURE(BM_BlockRecorder, avx2, true);

int main(int argc, char** argv) {
  // These names are built at run time, so they cannot use the macros above. They must be
  // registered before the run call, which picks from what is registered by then.
  RegisterImages();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
