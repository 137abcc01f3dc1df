// The entropy decoder of Huffman-coded scans, sequential and progressive.
#ifndef CORVEL_DECODER_HUFFMAN_DECODER_H
#define CORVEL_DECODER_HUFFMAN_DECODER_H

#include <cstdint>

#include "corvel.h"

struct entropy_decoder {
  void (*begin_pass)(decompress_object* object);
  // Decodes one MCU into blocks[0..mcu_block_total-1]; 0 = suspended with
  // nothing consumed (the call is repeated later on the same blocks).
  uint8_t (*decode_mcu)(decompress_object* object, coef_block** blocks);
  // Optional: decodes up to `count` MCUs, whose blocks follow one another in
  // `blocks` (mcu_block_total pointers each), as far as it can without
  // suspending, meeting a marker or a restart; returns how many. The caller
  // goes on with decode_mcu, which handles whatever stopped it.
  uint32_t (*decode_mcus)(decompress_object* object, coef_block** blocks, uint32_t count);
  // Set for a scan that holds nothing the output uses (AC coefficients of
  // components output from DC alone, or components not output): passes
  // over its data to the marker that ends it, without decoding; 0 =
  // suspended. The blocks are left as they are.
  uint8_t (*skip_scan)(decompress_object* object);
  uint8_t out_of_data;
};

namespace corvel::detail {

void InitHuffmanDecoder(decompress_object* object);

// Checks a progressive scan's parameters against the image's progression so
// far and records the bits it brings (shared by both entropy decoders).
void CheckProgression(decompress_object* object);

// Whether the current scan holds nothing the output uses (see skip_scan).
bool ScanUnused(const decompress_object* object);

// Passes over the scan's entropy-coded data to the marker that ends it;
// *after_ff keeps a 0xFF met at the end of the bytes so far across a
// suspension (false at the start of the scan). 0 = suspended.
uint8_t PassOverScanData(decompress_object* object, bool* after_ff);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_HUFFMAN_DECODER_H
