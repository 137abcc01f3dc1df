// The LZW codec (compression scheme 5): 9- to 12-bit codes, most significant
// bit first, with the clear (256) and end-of-information (257) codes and the
// early change of code width; also reads the old least-significant-first
// variant. Always wrapped by the predictor layer.
#ifndef BRENNIC_CODECS_LZW_H_
#define BRENNIC_CODECS_LZW_H_

#include "core/handle.h"

// Installs the codec's hooks and state in the handle; 1, or 0 after
// reporting. Found by the codec table under scheme 5.
extern "C" int TIFFInitLZW(TIFF* tif, int scheme);

#endif  // BRENNIC_CODECS_LZW_H_
