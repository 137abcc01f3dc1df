// The NeXT codec (compression scheme 32766, decoding only): 2-bit grey rows
// stored literally, as one literal span on a white row, or as grey runs.
#ifndef BRENNIC_CODECS_NEXT_H_
#define BRENNIC_CODECS_NEXT_H_

#include "core/handle.h"

// Installs the codec's hooks in the handle; 1. Found by the codec table
// under scheme 32766.
extern "C" int TIFFInitNeXTCodec(TIFF* tif, int scheme);

#endif  // BRENNIC_CODECS_NEXT_H_
