// The post-processing controller: between the main controller and the caller's
// rows.
#ifndef CORVEL_DECODER_POST_CONTROLLER_H
#define CORVEL_DECODER_POST_CONTROLLER_H

#include <cstdint>

#include "corvel.h"

// object->post: between the main controller and the caller's rows.
// begin_pass takes a buffer mode (BUFFER_PASS_THROUGH, BUFFER_SAVE_AND_PASS
// for the histogram pass, BUFFER_DRAIN for the mapping pass); others raise
// message 3. process has the upsampler's signature; in BUFFER_DRAIN the main
// controller passes no input planes (null) and no groups, and output rows may
// be null during the histogram pass.
struct post_controller {
  void (*begin_pass)(decompress_object* object, int mode);
  void (*process)(decompress_object* object, uint8_t*** input_planes, uint32_t* group_counter,
                  uint32_t groups_available, uint8_t** output_rows, uint32_t* output_counter,
                  uint32_t output_available);
};

namespace corvel::detail {

// object->color_convert
// whole_image: keep the whole converted image for the two-pass quantizer.
void InitPostController(decompress_object* object, bool whole_image);  // object->post

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_POST_CONTROLLER_H
