// Lossless geometric transforms on the coefficients of a decoded stream:
// rotations, flips, transposition, crops and keeping the luminance alone.
// They work over the public interface only: the source's block arrays from
// jpeg_read_coefficients in, new block arrays (from the decompression
// object's pools) out, with the compression object's geometry set to match.
//
// Nothing here owns an object with a destructor, so a fatal error may jump
// across these calls.
#ifndef CORVEL_TOOLS_COEF_TRANSFORM_H
#define CORVEL_TOOLS_COEF_TRANSFORM_H

#include <cstdint>

#include "corvel.h"

namespace corvel_tool {

struct TransformRequest {
  int rotate = 0;  // 0, 90, 180 or 270, clockwise
  bool flip_horizontal = false;
  bool flip_vertical = false;
  bool transpose = false;
  bool crop = false;
  uint32_t crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  bool trim = false;  // drop edge blocks that cannot be moved losslessly
  bool grayscale = false;
};

// True when the request changes anything.
bool TransformWanted(const TransformRequest& request);

// Applies the request: `source` are the arrays of jpeg_read_coefficients(d),
// `c` has had jpeg_copy_critical_parameters(d, c). Returns the arrays to
// pass to jpeg_write_coefficients, or null with the reason in `error`
// (MESSAGE_BUFFER_SIZE bytes) when the request does not fit the image.
// Library errors go through the objects' error managers as usual.
virtual_array** ApplyTransform(decompress_object* d, virtual_array** source, compress_object* c,
                               const TransformRequest& request, char* error);

}  // namespace corvel_tool

#endif  // CORVEL_TOOLS_COEF_TRANSFORM_H
