// The coefficient controller: entropy-decoded blocks in, through the whole-
// image buffer when there is one, inverse-transformed sample rows out.
#ifndef CORVEL_DECODER_COEF_CONTROLLER_H
#define CORVEL_DECODER_COEF_CONTROLLER_H

#include <cstdint>

#include "corvel.h"

struct coef_controller {
  void (*begin_input)(decompress_object* object);
  int (*consume_data)(decompress_object* object);
  void (*begin_output)(decompress_object* object);
  int (*decompress_data)(decompress_object* object, uint8_t*** planes);
  virtual_array** block_arrays;  // null in single-pass mode
};

namespace corvel::detail {

void InitCoefController(decompress_object* object, bool whole_image);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_COEF_CONTROLLER_H
