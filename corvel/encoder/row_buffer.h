// The row buffer: the caller's rows in, MCU rows of component planes out to the
// coefficient buffer.
#ifndef CORVEL_ENCODER_ROW_BUFFER_H
#define CORVEL_ENCODER_ROW_BUFFER_H

#include <cstdint>

#include "corvel.h"

struct row_buffer_controller {
  void (*start)(compress_object* c, int mode);
  void (*process_rows)(compress_object* c, uint8_t** input, uint32_t* row_counter, uint32_t rows_available);
};

namespace corvel::detail {

void InitRowBuffer(compress_object* c, bool whole_image);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_ROW_BUFFER_H
