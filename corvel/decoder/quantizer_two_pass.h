// The two-pass colour quantizer (3-component output only): a histogram of
// the whole image in a hidden first pass, a palette by median cut, and a
// second pass that maps every pixel to its nearest palette entry through an
// inverse-palette cache filled on demand, optionally with Floyd-Steinberg
// dithering. It also maps to a palette the caller supplies.
#ifndef CORVEL_DECODER_QUANTIZER_TWO_PASS_H
#define CORVEL_DECODER_QUANTIZER_TWO_PASS_H

#include "corvel.h"
#include "decoder/quantizer.h"

namespace corvel::detail {

// out_color_count, enable_two_pass, colors_wanted, dither, out_width
void InitTwoPassQuantizer(decompress_object* object);  // object->color_quantize

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_QUANTIZER_TWO_PASS_H
