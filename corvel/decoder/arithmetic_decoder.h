// The entropy decoder of arithmetic-coded scans (not built yet: creating it is
// an error); its record is entropy_decoder (huffman_decoder.h).
#ifndef CORVEL_DECODER_ARITHMETIC_DECODER_H
#define CORVEL_DECODER_ARITHMETIC_DECODER_H

#include <cstdint>

#include "corvel.h"

namespace corvel::detail {

void InitArithmeticDecoder(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_ARITHMETIC_DECODER_H
