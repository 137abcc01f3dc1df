// The encoder's built-in tables: the example quantization tables and the
// typical Huffman tables of ITU T.81 Annex K, and the quality scaling rule.
#ifndef CORVEL_ENCODER_STANDARD_TABLES_H
#define CORVEL_ENCODER_STANDARD_TABLES_H

#include <cstdint>

namespace corvel::detail {

// Natural (row-major) order.
extern const unsigned kBaseLuminanceQuant[64];
extern const unsigned kBaseChrominanceQuant[64];

struct StandardHuffmanTable {
  uint8_t code_counts[17];  // entry k: codes of length k; entry 0 unused
  const uint8_t* symbols;
  int symbol_count;
};

extern const StandardHuffmanTable kDcLuminanceTable;
extern const StandardHuffmanTable kDcChrominanceTable;
extern const StandardHuffmanTable kAcLuminanceTable;
extern const StandardHuffmanTable kAcChrominanceTable;

// Quality 1..100 (clamped) to a scaling percentage: 50 keeps the base tables.
int QualityToPercent(int quality);

// One scaled quantization step: rounded, at least 1, at most 32767, and at
// most 255 when limited to baseline.
uint16_t ScaleQuantStep(unsigned base, int scale_percent, bool limit_to_baseline);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_STANDARD_TABLES_H
