// The ThunderScan codec (compression scheme 32809, decoding only): 4-bit grey
// rows coded as runs, 2- and 3-bit deltas and raw pixels.
#ifndef BRENNIC_CODECS_THUNDERSCAN_H_
#define BRENNIC_CODECS_THUNDERSCAN_H_

#include "core/handle.h"

// Installs the codec's hooks in the handle; 1. Found by the codec table
// under scheme 32809.
extern "C" int TIFFInitThunderScanCodec(TIFF* tif, int scheme);

#endif  // BRENNIC_CODECS_THUNDERSCAN_H_
