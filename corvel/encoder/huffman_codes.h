// Huffman code construction on plain tables: canonical codes from a table
// definition, and image-specific tables from symbol statistics.
#ifndef CORVEL_ENCODER_HUFFMAN_CODES_H
#define CORVEL_ENCODER_HUFFMAN_CODES_H

#include <cstdint>

#include "dsp/huffman_encode.h"

namespace corvel::detail {

enum class HuffmanStatus { kOk, kBogusTable, kCodeSizeOverflow };

// Canonical code assignment. Rejects more than 256 codes, codes that do not
// fit their length, repeated symbols and DC symbols above 15.
HuffmanStatus DeriveHuffmanCodes(const uint8_t code_counts[17], const uint8_t symbols[256], bool is_dc,
                                 HuffmanCodes* out);

// Optimal code lengths limited to 16 bits from freq[0..255] (freq[256] is
// used as the reserved symbol that keeps the all-ones code free). Consumes
// `freq`. Fills code_counts[0..16] and the symbols in code order.
HuffmanStatus BuildOptimalHuffmanTable(long freq[257], uint8_t code_counts[17], uint8_t symbols[256]);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_HUFFMAN_CODES_H
