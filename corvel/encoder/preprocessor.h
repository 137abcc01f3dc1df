// The preprocessor: colour conversion and downsampling of the caller's rows,
// with edge padding.
#ifndef CORVEL_ENCODER_PREPROCESSOR_H
#define CORVEL_ENCODER_PREPROCESSOR_H

#include <cstdint>

#include "corvel.h"

struct preprocessor {
  void (*start)(compress_object* c, int mode);
  void (*process)(compress_object* c, uint8_t** input, uint32_t* input_counter, uint32_t rows_available,
                  uint8_t*** output, uint32_t* group_counter, uint32_t groups_available);
};

namespace corvel::detail {

void InitPreprocessor(compress_object* c, bool whole_image);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_PREPROCESSOR_H
