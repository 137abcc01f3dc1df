// The PackBits codec (compression scheme 32773): byte runs of 2..128 and
// literal blocks of 1..128 bytes, each headed by one signed byte. Encodes and
// decodes; a run never spans two rows.
#ifndef BRENNIC_CODECS_PACKBITS_H_
#define BRENNIC_CODECS_PACKBITS_H_

#include "core/handle.h"

// Installs the codec's hooks in the handle; 1. Found by the codec table
// under scheme 32773.
extern "C" int TIFFInitPackBitsCodec(TIFF* tif, int scheme);

#endif  // BRENNIC_CODECS_PACKBITS_H_
