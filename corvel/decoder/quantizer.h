// The colour quantizers (not built yet: creating one is an error).
#ifndef CORVEL_DECODER_QUANTIZER_H
#define CORVEL_DECODER_QUANTIZER_H

#include <cstdint>

#include "corvel.h"

// object->color_quantize is the active quantizer. Both Init functions store
// their record there; the master keeps each in its own slot and switches.
struct quantizer {
  void (*begin_pass)(decompress_object* object, uint8_t is_histogram_pass);
  void (*quantize_rows)(decompress_object* object, uint8_t** input_rows, uint8_t** output_rows, int row_count);
  void (*end_pass)(decompress_object* object);
  void (*new_palette)(decompress_object* object);
};

namespace corvel::detail {

// object->post
void InitOnePassQuantizer(decompress_object* object);  // object->color_quantize
// object->color_quantize
void InitTwoPassQuantizer(decompress_object* object);  // object->color_quantize

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_QUANTIZER_H
