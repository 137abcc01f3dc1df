// The forward-DCT manager: one kernel (dsp/fdct.h) per component, with its
// quantizing divisors.
#ifndef CORVEL_ENCODER_FORWARD_DCT_H
#define CORVEL_ENCODER_FORWARD_DCT_H

#include <cstdint>

#include "corvel.h"

typedef void (*forward_transform)(compress_object* c, component_record* comp, uint8_t** rows, coef_block* out,
                                  uint32_t start_row, uint32_t start_column, uint32_t block_count);

struct forward_dct {
  void (*start)(compress_object* c);
  forward_transform transform[10];
};

namespace corvel::detail {

void InitForwardDct(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_FORWARD_DCT_H
