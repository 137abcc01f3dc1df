// The inverse-DCT manager: one kernel (dsp/idct.h) per component, with its
// dequantizing multipliers.
#ifndef CORVEL_DECODER_INVERSE_DCT_H
#define CORVEL_DECODER_INVERSE_DCT_H

#include <cstdint>

#include "corvel.h"

// Inverse DCT of one block: writes v_block_size rows of h_block_size samples
// into output_rows[0..], starting at output_column. Dequantizes with the
// component's multiplier table (component->dct_private).
typedef void (*idct_kernel)(decompress_object* object, component_record* component, const int16_t* coefficients,
                            uint8_t** output_rows, uint32_t output_column);

// object->idct. begin_pass runs at every output pass: chooses kernel[c] for
// each component from (h_block_size, v_block_size) and dct_kind, and builds
// multiplier tables from component->quant once that exists. The coefficient
// controller calls kernel[c] for each needed component's blocks.
struct idct_manager {
  void (*begin_pass)(decompress_object* object);
  idct_kernel kernel[10];
};

namespace corvel::detail {

void InitInverseDct(decompress_object* object);        // object->idct

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_INVERSE_DCT_H
