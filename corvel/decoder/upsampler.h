// The upsampler: chroma rows at output resolution, handed to the colour
// deconverter.
#ifndef CORVEL_DECODER_UPSAMPLER_H
#define CORVEL_DECODER_UPSAMPLER_H

#include <cstdint>

#include "corvel.h"

// object->upsample; also the merged upsampler's record (needs_context is
// always 0 here). input_planes[c] are the component row buffers of the main
// controller (one iMCU row: min_v_block_size row groups); *group_counter is
// the row group to use next and is advanced as groups are consumed;
// *output_counter counts rows written into output_rows (at most
// output_available). Colour conversion is called from here.
struct upsampler {
  void (*begin_pass)(decompress_object* object);
  void (*upsample)(decompress_object* object, uint8_t*** input_planes, uint32_t* group_counter,
                   uint32_t groups_available, uint8_t** output_rows, uint32_t* output_counter,
                   uint32_t output_available);
  uint8_t needs_context;
};

namespace corvel::detail {

// object->idct
void InitUpsampler(decompress_object* object);         // object->upsample

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_UPSAMPLER_H
