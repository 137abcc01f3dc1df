// Colour quantization speed, single-threaded, on a photo-like image of
// 1920 x 1080 (smooth coloured light, shading and fine texture, coded 4:2:0
// at quality 90 by the library's own encoder), in megapixels per second:
//
//   quantize/<mode>/decode_included   the whole decode, quantized
//   quantize/<mode>/decode_excluded   the same less a plain decode of the
//                                     image, timed back to back: what the
//                                     quantizer adds
//
// Modes: two_pass_fs256 (histogram, median cut, Floyd-Steinberg mapping),
// two_pass_none256, one_pass_ordered256, one_pass_none256.
//
// With CORVEL_BENCH_DIR set, the image is written there as photo_2mp.jpg
// (--make_image_only stops after that), so that compare_quantize.sh can
// give the same decoded image to another quantizer. CORVEL_BENCH_IMAGE names
// a JPEG file of 1920 x 1080 or less to time instead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> g_jpeg;

// Soft blobs of colour over a shaded background, with fine texture: many
// colours in smooth runs, as in a photograph.
std::vector<uint8_t> PhotoLike() {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 3);
  struct Blob {
    double x, y, r, c[3];
  };
  const Blob blobs[] = {{400, 300, 350, {230, 120, 40}}, {1400, 250, 420, {40, 110, 220}},
                        {900, 800, 380, {60, 200, 80}},  {1700, 900, 300, {200, 40, 160}},
                        {200, 950, 260, {250, 230, 90}}, {1000, 450, 200, {240, 240, 250}}};
  unsigned noise = 12345;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double c[3] = {40 + 0.05 * x, 50 + 0.08 * y, 70 + 30 * std::sin(x * 0.004 + y * 0.003)};
      for (const Blob& b : blobs) {
        const double d2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.r * b.r);
        const double w = std::exp(-d2);
        for (int k = 0; k < 3; ++k) c[k] = c[k] * (1 - 0.8 * w) + b.c[k] * 0.8 * w;
      }
      const double shade = 0.85 + 0.15 * std::sin(x * 0.02) * std::cos(y * 0.017);
      for (int k = 0; k < 3; ++k) {
        noise = noise * 1103515245u + 12345u;
        const double v = c[k] * shade + static_cast<int>((noise >> 16) % 13) - 6;
        px[(static_cast<size_t>(y) * kWidth + x) * 3 + k] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  return px;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& px) {
  static corvel_support::FatalTrap errors;
  static compress_object c;
  static uint8_t* buffer;
  static unsigned long size;
  std::vector<uint8_t*> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = const_cast<uint8_t*>(px.data()) + static_cast<size_t>(y) * kWidth * 3;
  c.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
  buffer = nullptr;
  size = 0;
  const bool ok = corvel_support::RunTrapped(&errors, [&] {
    jpeg_create_compress(&c);
    c.width = kWidth;
    c.height = kHeight;
    c.input_channels = 3;
    c.input_space = COLOR_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, 1);
    jpeg_mem_dest(&c, &buffer, &size);
    jpeg_start_compress(&c, 1);
    jpeg_write_scanlines(&c, rows.data(), kHeight);
    jpeg_finish_compress(&c);
  });
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out;
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  return out;
}

struct Mode {
  bool quantize = true;
  bool two_pass = true;
  int dither = 2;
  int colors = 256;
};

// One object for every run, as an application decoding many images keeps it.
struct Decoder {
  corvel_support::FatalTrap errors;
  decompress_object o;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t*> rows;
  double image_pixels = 0;
  Decoder() {
    o.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kStandard, true);
    jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
    // The two-pass quantizer keeps the whole converted image; the default
    // budget (1 MB) would send it to a temporary file: time the quantizer,
    // not the disk.
    o.memory->memory_limit = 1L << 30;
    pixels.resize(static_cast<size_t>(kWidth) * kHeight * 3);
    rows.resize(kHeight);
  }
  ~Decoder() { jpeg_destroy_decompress(&o); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

// The whole decode into d->pixels; false after an error.
bool Decode(Decoder* d, const Mode& m) {
  decompress_object* o = &d->o;
  const bool ok = corvel_support::RunTrapped(&d->errors, [&] {
    jpeg_mem_src(o, g_jpeg.data(), g_jpeg.size());
    jpeg_read_header(o, 1);
    o->quantize = m.quantize;
    o->two_pass = m.two_pass;
    o->dither = m.dither;
    o->colors_wanted = m.colors;
    jpeg_start_decompress(o);
    const size_t stride = static_cast<size_t>(o->out_width) * static_cast<size_t>(o->out_samples);
    if (d->pixels.size() < stride * o->out_height) d->pixels.resize(stride * o->out_height);
    if (d->rows.size() < o->out_height) d->rows.resize(o->out_height);
    d->image_pixels = static_cast<double>(o->out_width) * o->out_height;
    for (uint32_t y = 0; y < o->out_height; ++y) d->rows[y] = d->pixels.data() + stride * y;
    while (o->rows_read < o->out_height)
      jpeg_read_scanlines(o, d->rows.data() + o->rows_read, o->out_height - o->rows_read);
    jpeg_finish_decompress(o);
  });
  if (!ok) jpeg_abort_decompress(o);
  return ok;
}

void BM_Quantize(benchmark::State& state, Mode m, bool exclude_decode) {
  Decoder d;
  Mode plain;
  plain.quantize = false;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!Decode(&d, m)) {
      state.SkipWithError(d.errors.message);
      return;
    }
    const auto t1 = Clock::now();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    if (exclude_decode) {
      if (!Decode(&d, plain)) {
        state.SkipWithError(d.errors.message);
        return;
      }
      seconds -= std::chrono::duration<double>(Clock::now() - t1).count();
      if (seconds < 1e-6) seconds = 1e-6;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["MP/s"] =
      benchmark::Counter(d.image_pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  bool make_only = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--make_image_only") == 0) make_only = true;
  if (const char* image = std::getenv("CORVEL_BENCH_IMAGE")) {
    if (FILE* f = std::fopen(image, "rb")) {
      uint8_t buf[1 << 16];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) g_jpeg.insert(g_jpeg.end(), buf, buf + n);
      std::fclose(f);
    }
  } else {
    g_jpeg = Encode(PhotoLike());
  }
  if (g_jpeg.empty()) {
    std::fprintf(stderr, "quantize_bench: could not make the image\n");
    return 1;
  }
  if (const char* dir = std::getenv("CORVEL_BENCH_DIR"); dir && !std::getenv("CORVEL_BENCH_IMAGE")) {
    const std::string path = std::string(dir) + "/photo_2mp.jpg";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(g_jpeg.data(), 1, g_jpeg.size(), f) != g_jpeg.size()) {
      std::fprintf(stderr, "quantize_bench: cannot write %s\n", path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  if (make_only) return 0;
  struct Named {
    const char* name;
    Mode mode;
  };
  const Named modes[] = {{"two_pass_fs256", {true, true, 2, 256}},
                         {"two_pass_none256", {true, true, 0, 256}},
                         {"one_pass_ordered256", {true, false, 1, 256}},
                         {"one_pass_none256", {true, false, 0, 256}}};
  for (const Named& n : modes)
    for (bool exclude : {false, true})
      benchmark::RegisterBenchmark(
          (std::string("quantize/") + n.name + (exclude ? "/decode_excluded" : "/decode_included")).c_str(),
          BM_Quantize, n.mode, exclude)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  Mode plain;
  plain.quantize = false;
  benchmark::RegisterBenchmark("quantize/plain_decode", BM_Quantize, plain, false)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
