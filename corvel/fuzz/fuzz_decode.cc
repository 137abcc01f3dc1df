// Fuzz target: header reading and marker parsing from memory, then the
// coefficients (transcoded to a new stream on some inputs) or the image of
// what the header describes. The last input
// byte chooses options; images above kMaxPixels are refused after the header
// so that a single input cannot ask for unbounded time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {

constexpr uint64_t kMaxPixels = 1u << 22;
constexpr long kMemoryBudget = 1L << 26;

struct FuzzState {
  corvel_support::FatalTrap trap;
  decompress_object d;
  compress_object c;
  uint8_t* out = nullptr;  // the memory destination's, freed after an error too
  unsigned long out_size = 0;
};

void Decode(FuzzState* s, const uint8_t* data, size_t size, uint8_t options) {
  decompress_object* d = &s->d;
  jpeg_create_decompress(d);
  jpeg_create_compress(&s->c);
  if (options & 1) {
    jpeg_save_markers(d, 0xFE, 0xFFFF);
    for (int m = 0xE0; m <= 0xEF; ++m) jpeg_save_markers(d, m, (options & 2) ? 0xFFFF : 3);
  }
  jpeg_mem_src(d, data, size);
  if (jpeg_read_header(d, 1) != HEADER_OK) return;
  uint64_t pixels = static_cast<uint64_t>(d->width) * d->height;
  // Buffered mode outputs the whole image once per scan: a smaller cap.
  if (pixels > ((options & 12) == 12 ? kMaxPixels / 16 : kMaxPixels)) return;
  // Small stored blocks (a first scan with Se 0 makes them 1x1) still take
  // 128 bytes each: cap the whole-image coefficient store as well.
  uint64_t store = 0;
  for (int ci = 0; ci < d->component_count; ++ci)
    store += uint64_t{d->components[ci].blocks_wide} * d->components[ci].blocks_high * sizeof(coef_block);
  if (store > static_cast<uint64_t>(kMemoryBudget) / 2) return;
  d->memory->memory_limit = kMemoryBudget;  // spilling is tested elsewhere
  if (!(options & 4)) {
    virtual_array** arrays = jpeg_read_coefficients(d);
    if (options & 2) {
      // Whatever the decoder accepted, the transcoder must write or refuse.
      jpeg_copy_critical_parameters(d, &s->c);
      if (options & 8) jpeg_simple_progression(&s->c);
      s->c.optimize_tables = (options & 16) != 0;
      s->c.restart_mcus = (options >> 5) & 3;
      jpeg_mem_dest(&s->c, &s->out, &s->out_size);
      jpeg_write_coefficients(&s->c, arrays);
      jpeg_finish_compress(&s->c);
    }
    jpeg_finish_decompress(d);
    return;
  }
  d->buffered_mode = (options & 8) != 0;
  d->scale_numerator = 1 + ((options >> 4) & 7);
  d->scale_denominator = 8;
  d->smooth_upsampling = (options & 0x80) == 0;
  d->dct_kind = (options >> 5) % 3;
  jpeg_start_decompress(d);
  // From the image pool: a fatal error may jump past this frame.
  size_t row_bytes = static_cast<size_t>(d->out_width) * static_cast<size_t>(d->out_color_count) + 64;
  uint8_t* rows[1] = {static_cast<uint8_t*>(d->memory->get_large(reinterpret_cast<common_object*>(d), LIFETIME_IMAGE,
                                                                 row_bytes))};
  if (d->buffered_mode) {
    while (!jpeg_input_complete(d)) {
      jpeg_start_output(d, d->input_scan);
      while (d->rows_read < d->out_height) jpeg_read_scanlines(d, rows, 1);
      jpeg_finish_output(d);
    }
  } else {
    while (d->rows_read < d->out_height) jpeg_read_scanlines(d, rows, 1);
  }
  jpeg_finish_decompress(d);
}

}  // namespace

// The entry point libFuzzer (or the replay driver) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t options = data[size - 1];
  std::vector<uint8_t> stream(data, data + size - 1);
  auto* s = new FuzzState();  // zeroed: destroying an object never created is harmless
  s->d.error_handler = corvel_support::InstallFatalTrap(&s->trap, corvel_support::TrapEmit::kCount);
  s->c.error_handler = &s->trap.err;
  corvel_support::RunTrapped(&s->trap, [&] { Decode(s, stream.data(), stream.size(), options); });
  jpeg_destroy_compress(&s->c);
  jpeg_destroy_decompress(&s->d);
  std::free(s->out);
  delete s;
  return 0;
}
