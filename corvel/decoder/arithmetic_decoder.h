// The entropy decoder of arithmetic-coded scans, sequential and progressive;
// its record is entropy_decoder (huffman_decoder.h). It cannot suspend: a
// source without data in the middle of a scan is a fatal error.
#ifndef CORVEL_DECODER_ARITHMETIC_DECODER_H
#define CORVEL_DECODER_ARITHMETIC_DECODER_H

#include <cstdint>

#include "corvel.h"

namespace corvel::detail {

void InitArithmeticDecoder(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_ARITHMETIC_DECODER_H
