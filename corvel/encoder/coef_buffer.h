// The coefficient buffer: forward-transformed blocks, kept for the whole image
// when there are several passes, handed to the entropy encoder.
#ifndef CORVEL_ENCODER_COEF_BUFFER_H
#define CORVEL_ENCODER_COEF_BUFFER_H

#include <cstdint>

#include "corvel.h"

struct coef_buffer_controller {
  void (*start)(compress_object* c, int mode);
  // One MCU row of component planes in (null for passes after the first);
  // false when the entropy encoder suspended.
  uint8_t (*compress)(compress_object* c, uint8_t*** planes);
};

namespace corvel::detail {

void InitCoefBuffer(compress_object* c, bool whole_image);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_COEF_BUFFER_H
