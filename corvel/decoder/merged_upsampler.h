// The merged upsampler: 2:1 chroma upsampling and YCbCr-to-RGB conversion in
// one step; its record is the upsampler's.
#ifndef CORVEL_DECODER_MERGED_UPSAMPLER_H
#define CORVEL_DECODER_MERGED_UPSAMPLER_H

#include <cstdint>

#include "corvel.h"
#include "decoder/upsampler.h"

namespace corvel::detail {

// object->upsample
void InitMergedUpsampler(decompress_object* object);   // object->upsample

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_MERGED_UPSAMPLER_H
