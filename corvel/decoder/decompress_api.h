// What the decompression interface offers the other modules.
#ifndef CORVEL_DECODER_DECOMPRESS_API_H
#define CORVEL_DECODER_DECOMPRESS_API_H

#include <cstdint>

#include "corvel.h"

namespace corvel::detail {

// The default parameters chosen at the first scan header.
void DefaultDecompressParameters(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_DECOMPRESS_API_H
