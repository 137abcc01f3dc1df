// Writing image data (filled in with the directory writer).
#include "core/handle.h"

namespace brennic::detail {
int FlushRawBuffer(TIFF* tif) {
  tif->rawCount = 0;
  tif->rawCursor = tif->rawBuf;
  return 0;
}
}  // namespace brennic::detail

extern "C" int TIFFFlush(TIFF*) { return 1; }
