// Building the decode tables of a scan's Huffman tables (their layout is
// in dsp/huffman_lookup.h), checking each table as it is built.
#ifndef CORVEL_DECODER_HUFFMAN_TABLES_H
#define CORVEL_DECODER_HUFFMAN_TABLES_H

#include "corvel.h"
#include "dsp/huffman_lookup.h"

namespace corvel::detail {

// Builds (or rebuilds) the decode table of DC or AC table `number` in its
// slot of `slots` and returns it. An undefined table or one whose counts
// overfill the code space is a fatal error.
DecodeTable* BuildDecodeTable(decompress_object* object, bool dc, int number, DecodeTable** slots);

}  // namespace corvel::detail

#endif  // CORVEL_DECODER_HUFFMAN_TABLES_H
