// LZW decode and encode of one 12-megapixel RGB image (4000 x 3000, strips of
// 16 rows), with and without the horizontal predictor, through the codec
// hooks exactly as the strip reader and writer drive them. The "None" codec
// on the same strips gives the uncompressed figure.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/handle.h"

namespace {

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;
constexpr uint32_t kRowsPerStrip = 16;
constexpr size_t kRowBytes = kWidth * 3;

// Smooth colour fields with hard edges and sparse one-level noise: a stand-in
// for a photograph that compresses about as well as one.
const std::vector<uint8_t>& Image() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> v(kRowBytes * kHeight);
    uint32_t seed = 1;
    size_t i = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      double cy = std::cos(y / 410.0);
      for (uint32_t x = 0; x < kWidth; ++x, i += 3) {
        seed = seed * 1103515245u + 12345u;
        int n = (seed >> 16) % 7 == 0 ? 1 : 0;
        int r = 128 + static_cast<int>(100 * std::sin(x / 300.0) * cy) + ((x / 500 + y / 400) % 3 == 0 ? 40 : 0);
        int g = 128 + static_cast<int>(90 * std::sin((x + y) / 520.0));
        int b = static_cast<int>((x * 255 / kWidth + y * 255 / kHeight) / 2);
        v[i] = static_cast<uint8_t>(std::min(255, r + n));
        v[i + 1] = static_cast<uint8_t>(std::min(255, g + n));
        v[i + 2] = static_cast<uint8_t>(b);
      }
    }
    return v;
  }();
  return image;
}

// A write handle over memory with the image's directory; strips are encoded
// into and decoded from plain vectors through the hooks.
struct Codec {
  TIFF* tif = nullptr;
  std::vector<uint8_t> file;
  uint64_t pos = 0;

  static int32_t Read(void*, void*, int32_t) { return 0; }
  static int32_t Write(void* cd, void* buf, int32_t n) {
    auto* c = static_cast<Codec*>(cd);
    if (c->pos + n > c->file.size()) c->file.resize(c->pos + n);
    std::memcpy(c->file.data() + c->pos, buf, static_cast<size_t>(n));
    c->pos += static_cast<uint64_t>(n);
    return n;
  }
  static uint64_t Seek(void* cd, uint64_t off, int whence) {
    auto* c = static_cast<Codec*>(cd);
    c->pos = whence == 0 ? off : whence == 1 ? c->pos + off : c->file.size() + off;
    return c->pos;
  }
  static int Close(void*) { return 0; }
  static uint64_t Size(void* cd) { return static_cast<Codec*>(cd)->file.size(); }

  Codec(uint16_t compression, uint16_t predictor) {
    tif = TIFFClientOpen("bench.tif", "w", this, Read, Write, Seek, Close, Size, nullptr, nullptr);
    TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, kWidth);
    TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, kHeight);
    TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8);
    TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 3);
    TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, TIFF_PLANAR_CONTIG);
    TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, kRowsPerStrip);
    TIFFSetField(tif, TIFF_TAG_COMPRESSION, compression);
    if (compression == TIFF_COMPRESSION_LZW) TIFFSetField(tif, TIFF_TAG_PREDICTOR, predictor);
  }
  ~Codec() {
    tif->rawBuf = nullptr;
    tif->flags &= ~HF_OWN_BUFFER;
    TIFFClose(tif);
  }

  // Encodes every strip; returns them.
  std::vector<std::vector<uint8_t>> EncodeAll(std::vector<uint8_t>* scratch) {
    const std::vector<uint8_t>& img = Image();
    std::vector<std::vector<uint8_t>> strips;
    size_t strip_bytes = kRowBytes * kRowsPerStrip;
    scratch->resize(2 * strip_bytes + 4096);
    if (!(tif->flags & HF_CODER_READY)) {
      tif->setupEncode(tif);
      tif->flags |= HF_CODER_READY;
    }
    for (size_t off = 0; off < img.size(); off += strip_bytes) {
      size_t n = std::min(strip_bytes, img.size() - off);
      tif->rawBuf = scratch->data();
      tif->rawBufSize = static_cast<int32_t>(scratch->size());
      tif->rawCursor = tif->rawBuf;
      tif->rawCount = 0;
      tif->preEncode(tif, 0);
      tif->encodeStrip(tif, const_cast<uint8_t*>(img.data() + off), static_cast<int32_t>(n), 0);
      tif->postEncode(tif);
      strips.emplace_back(scratch->begin(), scratch->begin() + tif->rawCount);
    }
    return strips;
  }

  bool DecodeAll(std::vector<std::vector<uint8_t>>& strips, uint8_t* out) {
    if (!(tif->flags & HF_CODER_READY)) {
      tif->setupDecode(tif);
      tif->flags |= HF_CODER_READY;
    }
    size_t strip_bytes = kRowBytes * kRowsPerStrip;
    size_t left = kRowBytes * kHeight;
    for (auto& s : strips) {
      size_t n = std::min(strip_bytes, left);
      tif->rawCursor = s.data();
      tif->rawCount = static_cast<int32_t>(s.size());
      if (!tif->preDecode(tif, 0) || tif->decodeStrip(tif, out, static_cast<int32_t>(n), 0) <= 0) return false;
      out += n;
      left -= n;
    }
    return true;
  }
};

void Report(benchmark::State& state, size_t compressed) {
  double pixels = static_cast<double>(kWidth) * kHeight;
  state.counters["MP/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = static_cast<double>(Image().size()) / static_cast<double>(compressed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Image().size()));
}

size_t Total(const std::vector<std::vector<uint8_t>>& strips) {
  size_t n = 0;
  for (const auto& s : strips) n += s.size();
  return n;
}

void BM_Decode(benchmark::State& state, uint16_t compression, uint16_t predictor) {
  std::vector<uint8_t> scratch;
  std::vector<std::vector<uint8_t>> strips;
  {
    Codec enc(compression, predictor);
    strips = enc.EncodeAll(&scratch);
  }
  Codec dec(compression, predictor);
  std::vector<uint8_t> out(Image().size());
  for (auto _ : state) {
    if (!dec.DecodeAll(strips, out.data())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != Image()) state.SkipWithError("decoded image differs");
  Report(state, Total(strips));
}

void BM_Encode(benchmark::State& state, uint16_t compression, uint16_t predictor) {
  std::vector<uint8_t> scratch;
  size_t total = 0;
  Codec enc(compression, predictor);
  for (auto _ : state) {
    auto strips = enc.EncodeAll(&scratch);
    total = Total(strips);
    benchmark::DoNotOptimize(strips.data());
  }
  Report(state, total);
}

BENCHMARK_CAPTURE(BM_Decode, none, TIFF_COMPRESSION_NONE, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, lzw, TIFF_COMPRESSION_LZW, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, lzw_predictor2, TIFF_COMPRESSION_LZW, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, none, TIFF_COMPRESSION_NONE, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, lzw, TIFF_COMPRESSION_LZW, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, lzw_predictor2, TIFF_COMPRESSION_LZW, 2)->Unit(benchmark::kMillisecond);

}  // namespace

// BRENNIC_BENCH_PPM=path also writes the image as a PPM, so that other
// decoders can be timed on the same pixels.
int main(int argc, char** argv) {
  if (const char* ppm = std::getenv("BRENNIC_BENCH_PPM")) {
    if (FILE* f = std::fopen(ppm, "wb")) {
      std::fprintf(f, "P6\n%u %u\n255\n", kWidth, kHeight);
      std::fwrite(Image().data(), 1, Image().size(), f);
      std::fclose(f);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
