// The one-pass colour quantizer: a palette that is the product of evenly
// spaced levels per output component (1 to 4 components), mapped without
// dithering, with ordered dithering or with Floyd-Steinberg error diffusion.
#ifndef CORVEL_DECODER_QUANTIZER_ONE_PASS_H
#define CORVEL_DECODER_QUANTIZER_ONE_PASS_H

#include "corvel.h"
#include "decoder/quantizer.h"

namespace corvel::detail {

// out_color_count, colors_wanted, dither, output_space, out_width
void InitOnePassQuantizer(decompress_object* object);  // object->color_quantize

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_QUANTIZER_ONE_PASS_H
