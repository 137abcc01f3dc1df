// The entropy encoder of arithmetic-coded scans, sequential and progressive;
// its record is entropy_encoder (huffman_encoder.h). Being adaptive it needs
// no statistics pass, and it cannot suspend.
#ifndef CORVEL_ENCODER_ARITHMETIC_ENCODER_H
#define CORVEL_ENCODER_ARITHMETIC_ENCODER_H

#include <cstdint>

#include "corvel.h"

namespace corvel::detail {

void InitArithmeticEncoder(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_ARITHMETIC_ENCODER_H
