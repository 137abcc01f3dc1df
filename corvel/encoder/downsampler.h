// The downsampler: component planes at their own resolution.
#ifndef CORVEL_ENCODER_DOWNSAMPLER_H
#define CORVEL_ENCODER_DOWNSAMPLER_H

#include <cstdint>

#include "corvel.h"

struct downsampler {
  void (*start)(compress_object* c);
  void (*reduce)(compress_object* c, uint8_t*** input, uint32_t input_row, uint8_t*** output, uint32_t output_group);
  uint8_t needs_context;
};

namespace corvel::detail {

void InitDownsampler(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_DOWNSAMPLER_H
