// The colour quantizers' common record. The one-pass quantizer
// (quantizer_one_pass.h) maps to a fixed palette of evenly spaced levels; the
// two-pass quantizer (quantizer_two_pass.h) counts colours in a hidden first
// pass, chooses a palette by median cut and maps to it, or to the caller's.
#ifndef CORVEL_DECODER_QUANTIZER_H
#define CORVEL_DECODER_QUANTIZER_H

#include <cstdint>

#include "corvel.h"

// object->color_quantize is the active quantizer. Both Init functions store
// their record there; the master keeps each in its own slot and switches.
// quantize_rows reads interleaved rows of out_color_count samples and writes
// one palette index a pixel (output rows are null in the histogram pass).
struct quantizer {
  void (*begin_pass)(decompress_object* object, uint8_t is_histogram_pass);
  void (*quantize_rows)(decompress_object* object, uint8_t** input_rows, uint8_t** output_rows, int row_count);
  void (*end_pass)(decompress_object* object);
  void (*new_palette)(decompress_object* object);
};

namespace corvel::detail {

constexpr int kMaxQuantizeComponents = 4;
constexpr int kMaxPaletteColors = 256;

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_QUANTIZER_H
