// The colour converter: the caller's pixels to component planes.
#ifndef CORVEL_ENCODER_COLOR_CONVERTER_H
#define CORVEL_ENCODER_COLOR_CONVERTER_H

#include <cstdint>

#include "corvel.h"

struct color_converter {
  void (*start)(compress_object* c);
  void (*convert)(compress_object* c, uint8_t** input, uint8_t*** output, uint32_t output_row, int row_count);
};

namespace corvel::detail {

void InitColorConverter(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_COLOR_CONVERTER_H
