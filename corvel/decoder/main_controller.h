// The main controller: the sample row buffer between the coefficient controller
// and the post-processing.
#ifndef CORVEL_DECODER_MAIN_CONTROLLER_H
#define CORVEL_DECODER_MAIN_CONTROLLER_H

#include <cstdint>

#include "corvel.h"

struct main_controller {
  void (*begin_pass)(decompress_object* object, int mode);
  void (*process_rows)(decompress_object* object, uint8_t** output_rows, uint32_t* row_counter,
                       uint32_t rows_available);
};

namespace corvel::detail {

void InitMainController(decompress_object* object, bool whole_image);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_MAIN_CONTROLLER_H
