// Whole decode to scanlines: header, every scan, inverse DCT, upsampling and
// colour conversion, at a scale and with output options taken from the last
// input byte, on some inputs quantized to a palette (the mode and the colour
// count from the input's size and that byte, out-of-range counts included), then again at another scale with the same object, which takes
// the buffers kept from the first. Bad input must end in a clean error or
// warnings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {

using FuzzErrors = corvel_support::FatalTrap;

constexpr uint64_t kMaxOutputSamples = 1 << 22;
constexpr unsigned kScales[8] = {1, 2, 3, 4, 8, 8, 12, 16};  // eighths

// Decodes into rows that the caller owns, so that a jump out of the library
// loses nothing.
void Decode(decompress_object* o, FuzzErrors* errors, const uint8_t* data, size_t size, uint8_t options,
            std::vector<uint8_t>* pixels, std::vector<uint8_t*>* rows) {
  if (setjmp(errors->jump)) return;
  jpeg_mem_src(o, data, size);
  if (jpeg_read_header(o, 1) != HEADER_OK) return;
  o->scale_numerator = kScales[options & 7];
  o->scale_denominator = 8;
  o->dct_kind = (options >> 3) % 3;
  o->smooth_upsampling = (options >> 5) & 1;
  if (options & 0x40) o->output_space = COLOR_GRAY;
  o->block_smoothing = options >> 7;
  // Three in eight decode without a palette, the others through each mode.
  const unsigned quantize = static_cast<unsigned>((size + options) % 8);
  if (quantize >= 3) {
    o->quantize = 1;
    o->two_pass = quantize >= 6;
    o->dither = quantize >= 6 ? (quantize - 6) * 2 : static_cast<int>(quantize - 3);
    o->colors_wanted = 2 + static_cast<int>((size * 7 + options) % 300);
  }
  jpeg_calc_output_dimensions(o);
  if (static_cast<uint64_t>(o->out_width) * o->out_height * o->out_color_count > kMaxOutputSamples) return;
  if (static_cast<uint64_t>(o->width) * o->height > 4 * kMaxOutputSamples) return;
  jpeg_start_decompress(o);
  const size_t stride = static_cast<size_t>(o->out_width) * static_cast<size_t>(o->out_color_count);
  pixels->resize(stride * 4);
  rows->resize(4);
  for (int i = 0; i < 4; ++i) (*rows)[i] = pixels->data() + stride * i;
  // Up to four rows at a time, so the merged upsampler's spare row is used.
  uint32_t ask = 1 + (options & 3);
  while (o->rows_read < o->out_height)
    if (jpeg_read_scanlines(o, rows->data(), ask) == 0) break;
  jpeg_finish_decompress(o);
}

}  // namespace

// The entry point libFuzzer (or the replay driver) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzErrors errors;
  decompress_object o;
  o.error_handler = corvel_support::InstallFatalTrap(&errors, corvel_support::TrapEmit::kDrop);
  jpeg_CreateDecompress(&o, LIBRARY_VERSION, sizeof o);
  o.memory->memory_limit = 64L << 20;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t*> rows;
  Decode(&o, &errors, data, size - 1, data[size - 1], &pixels, &rows);
  jpeg_abort_decompress(&o);  // after a fatal error the object is mid-image
  Decode(&o, &errors, data, size - 1, data[size - 1] ^ 7, &pixels, &rows);
  jpeg_destroy_decompress(&o);
  return 0;
}
