// The entropy encoder of Huffman-coded scans, sequential and progressive, and
// the gathering of statistics for optimal tables.
#ifndef CORVEL_ENCODER_HUFFMAN_ENCODER_H
#define CORVEL_ENCODER_HUFFMAN_ENCODER_H

#include <cstdint>

#include "corvel.h"

struct entropy_encoder {
  void (*start)(compress_object* c, uint8_t gather);
  uint8_t (*code_mcu)(compress_object* c, coef_block** blocks);
  void (*end_pass)(compress_object* c);
  // Set by start when the pass takes nothing from code_mcu's blocks (it
  // writes what the statistics pass recorded): a coefficient controller may
  // then pass over the MCUs without calling code_mcu. Zero when the encoder
  // never records.
  uint8_t blocks_unused;
};

namespace corvel::detail {

void InitHuffmanEncoder(compress_object* c);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_HUFFMAN_ENCODER_H
