// Removing a directory from the chain of a writable file.
#include <cstring>

#include "core/handle.h"

using namespace brennic::detail;

// Takes the n-th directory, counted from 1, out of the chain by overwriting the link that leads to
// it with the offset of its successor; its own bytes stay in the file. The walk finds that link
// first, then the file and, for the first directory, the header copy are patched, and last the
// handle's loaded directory is replaced by a new one.
extern "C" int TIFFUnlinkDirectory(TIFF* tif, uint16_t n) {
  static const char kModule[] = "TIFFUnlinkDirectory";
  if (tif->openMode == kModeReadOnly) {
    TIFFErrorExt(tif->clientData, kModule, "Can not unlink directory in read-only file");
    return 0;
  }
  const bool big = IsBig(tif);
  const bool swapped = IsSwapped(tif);
  uint64_t link_pos = big ? 8 : 4;
  uint64_t offset = HeaderFirstOffset(tif);
  // With n = 3 two steps run, so offset ends at the third directory and link_pos at the link to
  // it. An n of 0 acts like 1.
  for (uint16_t i = n > 0 ? n - 1 : 0; i > 0; --i) {
    if (offset == 0) {
      TIFFErrorExt(tif->clientData, kModule, "Directory %d does not exist", n);
      return 0;
    }
    if (!AdvanceDirectory(tif, &offset, &link_pos)) return 0;
  }
  if (offset == 0) {
    TIFFErrorExt(tif->clientData, kModule, "Directory %d does not exist", n);
    return 0;
  }
  uint64_t next = offset;
  if (!AdvanceDirectory(tif, &next, nullptr)) return 0;
  uint8_t buf[8];
  int width;
  if (big) {
    uint64_t v = swapped ? __builtin_bswap64(next) : next;
    std::memcpy(buf, &v, 8);
    width = 8;
  } else {
    uint32_t v = static_cast<uint32_t>(next);
    if (swapped) v = __builtin_bswap32(v);
    std::memcpy(buf, &v, 4);
    width = 4;
  }
  if (!SeekOk(tif, link_pos) || WriteBytes(tif, buf, width) != width) {
    TIFFErrorExt(tif->clientData, kModule, "Error writing directory link");
    return 0;
  }
  // The header copy in the handle follows the file.
  if (link_pos == (big ? 8u : 4u)) std::memcpy(tif->header + link_pos, buf, static_cast<size_t>(width));
  // Every failure above returns before this point and so skips the teardown.
  tif->cleanupHook(tif);
  ReleaseOwnedRawBuffer(tif);
  tif->flags &= ~(HF_HAS_WRITTEN | HF_BUFFER_READY | HF_POST_ENCODE | HF_BUF_FOR_WRITE);
  TIFFFreeDirectory(tif);
  TIFFCreateDirectory(tif);  // the next write appends and links
  return 1;
}
