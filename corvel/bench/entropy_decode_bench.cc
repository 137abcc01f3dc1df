// Entropy decoding speed: the coefficients of corpus files read from memory
// and through a source handing out 256-byte pieces, where the fast path
// rarely has enough bytes and most MCUs take the careful path.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvel.h"

namespace {

// A file that cannot be opened gives an empty vector. The parentheses around the first iterator
// keep the line from being parsed as a function declaration.
std::vector<uint8_t> Load(const char* name) {
  std::ifstream in(std::string(MEDIA_CORPUS_DIR) + "/jpeg/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// pub has to stay the first member, because ChunkFill casts the library's source pointer back to
// the whole struct. pos counts the bytes already handed out.
struct ChunkSource {
  source_record pub;
  const std::vector<uint8_t>* data;
  size_t pos;
};
void Nothing(decompress_object*) {}
// Points the decoder straight into the vector without copying: 600 bytes arrive as 256, 256 and
// 88. After that each call supplies an end-of-image marker, so truncated data still comes to an
// end.
uint8_t ChunkFill(decompress_object* o) {
  auto* s = reinterpret_cast<ChunkSource*>(o->source);
  static const uint8_t kEoi[2] = {0xFF, 0xD9};
  if (s->pos >= s->data->size()) {
    s->pub.next_byte = kEoi;
    s->pub.bytes_available = 2;
    return 1;
  }
  size_t n = std::min<size_t>(256, s->data->size() - s->pos);
  s->pub.next_byte = s->data->data() + s->pos;
  s->pub.bytes_available = n;
  s->pos += n;
  return 1;
}
// Skipping 300 bytes with 100 left drops those, refills and drops 200 more, leaving 56. A count of
// zero or less does nothing.
void ChunkSkip(decompress_object* o, long count) {
  while (count > 0) {
    if (o->source->bytes_available == 0) ChunkFill(o);
    long n = std::min<long>(count, static_cast<long>(o->source->bytes_available));
    o->source->next_byte += n;
    o->source->bytes_available -= static_cast<size_t>(n);
    count -= n;
  }
}

void ReadCoefficients(benchmark::State& state, const char* file, bool chunked) {
  std::vector<uint8_t> bytes = Load(file);
  error_manager err;
  long pixels = 0;
  for (auto _ : state) {
    decompress_object d;
    d.error_handler = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    ChunkSource src{{}, &bytes, 0};
    if (chunked) {
      src.pub = {nullptr, 0, Nothing, ChunkFill, ChunkSkip, jpeg_resync_to_restart, Nothing};
      d.source = &src.pub;
    } else {
      jpeg_mem_src(&d, bytes.data(), bytes.size());
    }
    jpeg_read_header(&d, 1);
    // Set after creation, which installs the default, and before the coefficient arrays are
    // requested. 256 MB lets them stay in memory.
    d.memory->memory_limit = 1L << 28;
    benchmark::DoNotOptimize(jpeg_read_coefficients(&d));
    pixels = static_cast<long>(d.width) * d.height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
  }
  // This rate counts compressed bytes, while the counter below counts image pixels.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(ReadCoefficients, baseline_grey_1021, "xf_textg1021_gray_seq.jpg", false);
BENCHMARK_CAPTURE(ReadCoefficients, baseline_grey_1021_256_byte_pieces, "xf_textg1021_gray_seq.jpg", true);
BENCHMARK_CAPTURE(ReadCoefficients, baseline_420_q1, "ff_noise64_420_q1_def.jpg", false);
BENCHMARK_CAPTURE(ReadCoefficients, baseline_420_q2, "ff_testsrc256_420_q2_opt.jpg", false);
BENCHMARK_CAPTURE(ReadCoefficients, baseline_420_q2_256_byte_pieces, "ff_testsrc256_420_q2_opt.jpg", true);
BENCHMARK_CAPTURE(ReadCoefficients, progressive_420, "prog_text320_420_dcsplit_rst2.jpg", false);

BENCHMARK_MAIN();
