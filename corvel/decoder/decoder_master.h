// The decoder master: chooses the output modules of an image and runs its
// output passes.
#ifndef CORVEL_DECODER_DECODER_MASTER_H
#define CORVEL_DECODER_DECODER_MASTER_H

#include <cstdint>

#include "corvel.h"

struct decoder_master {
  void (*prepare_output_pass)(decompress_object* object);
  void (*finish_output_pass)(decompress_object* object);
  uint8_t is_dummy_pass;
  int pass_number;
  uint8_t use_merged;
  struct quantizer* one_pass_quantizer;
  struct quantizer* two_pass_quantizer;
};

namespace corvel::detail {

void InitDecoderMaster(decompress_object* object);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_DECODER_MASTER_H
