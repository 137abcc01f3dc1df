// The colour deconverter: upsampled component planes to interleaved output
// rows.
#ifndef CORVEL_DECODER_COLOR_DECONVERTER_H
#define CORVEL_DECODER_COLOR_DECONVERTER_H

#include <cstdint>

#include "corvel.h"

// object->color_convert: converts row_count rows of the (upsampled)
// component planes, starting at first_row, into interleaved output rows.
// Creation marks components not needed for output (component->needed = 0).
struct color_deconverter {
  void (*begin_pass)(decompress_object* object);
  void (*convert)(decompress_object* object, uint8_t*** planes, uint32_t first_row, uint8_t** output_rows,
                  int row_count);
};

namespace corvel::detail {

// object->upsample
void InitColorDeconverter(decompress_object* object);  // object->color_convert

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_COLOR_DECONVERTER_H
