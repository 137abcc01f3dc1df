// The pass controller: the passes of a compression (statistics, output) and the
// coded size.
#ifndef CORVEL_ENCODER_PASS_CONTROLLER_H
#define CORVEL_ENCODER_PASS_CONTROLLER_H

#include <cstdint>

#include "corvel.h"

struct pass_controller {
  void (*begin_pass)(compress_object* c);
  void (*start_output)(compress_object* c);
  void (*end_pass)(compress_object* c);
  uint8_t needs_startup;  // headers are still to be written at the first row
  uint8_t final_pass;
};

namespace corvel::detail {

// Module creation, in the order jpeg_start_compress calls them.
void InitPassController(compress_object* c, bool transcoding);
// Coded size and the smallest block sizes from width, height, dct_size and
// the scale (also exported as jpeg_calc_jpeg_dimensions).
void CalcJpegDimensions(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_PASS_CONTROLLER_H
