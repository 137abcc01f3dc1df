// The NeXT decoder. Each row starts white and is given either literally, as
// one literal span at an offset, or as runs of 2-bit grey. Every copy is
// checked against the row and the remaining input first.
#include "codecs/next.h"

#include <cstring>

namespace brennic::detail {
namespace {

constexpr uint8_t kLiteralRow = 0x00;
constexpr uint8_t kLiteralSpan = 0x40;

int NeXTDecode(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t) {
  if (occ > 0) std::memset(buf, 0xFF, static_cast<size_t>(occ));
  // Tiles are coded tile row by tile row.
  const bool tiled = (tif->flags & HF_TILED) != 0;
  const int32_t scanline = tiled ? TIFFTileRowSize(tif) : tif->scanlineSize;
  if (scanline <= 0 || occ % scanline != 0) {
    TIFFErrorExt(tif->clientData, "NeXTDecode", "Fractional scanlines cannot be read");
    return 0;
  }
  uint64_t width = tiled ? tif->dir.tileWidth : tif->dir.imageWidth;
  if (width > 4ull * static_cast<uint64_t>(scanline)) width = 4ull * static_cast<uint64_t>(scanline);
  const uint8_t* bp = tif->rawCursor;
  int64_t cc = tif->rawCount;
  uint32_t done = 0;  // rows finished in this call
  for (uint8_t* row = buf; occ > 0; occ -= scanline, row += scanline, ++done) {
    if (cc <= 0) goto bad;
    {
      uint8_t n = *bp++;
      --cc;
      if (n == kLiteralRow) {
        if (cc < scanline) goto bad;
        std::memcpy(row, bp, static_cast<size_t>(scanline));
        bp += scanline;
        cc -= scanline;
      } else if (n == kLiteralSpan) {
        if (cc < 4) goto bad;
        const uint32_t offset = (static_cast<uint32_t>(bp[0]) << 8) | bp[1];
        const uint32_t length = (static_cast<uint32_t>(bp[2]) << 8) | bp[3];
        bp += 4;
        cc -= 4;
        if (cc < length || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(scanline)) goto bad;
        std::memcpy(row + offset, bp, length);
        bp += length;
        cc -= length;
      } else {
        uint64_t npixels = 0;
        for (;;) {
          const unsigned grey = (n >> 6) & 3;
          for (unsigned count = n & 0x3F; count > 0 && npixels < width; --count, ++npixels) {
            const unsigned shift = 6 - 2 * static_cast<unsigned>(npixels & 3);
            uint8_t& byte = row[npixels >> 2];
            byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (grey << shift));
          }
          if (npixels >= width) break;
          if (cc <= 0) goto bad;
          n = *bp++;
          --cc;
        }
      }
    }
  }
  tif->rawCursor = const_cast<uint8_t*>(bp);
  tif->rawCount = static_cast<int32_t>(cc);
  return 1;
bad:
  TIFFErrorExt(tif->clientData, "NeXTDecode", "Not enough data for scanline %ld", static_cast<long>(tif->currentRow + done));
  return 0;
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" int TIFFInitNeXTCodec(TIFF* tif, int scheme) {
  (void)scheme;
  tif->decodeRow = NeXTDecode;
  tif->decodeStrip = NeXTDecode;
  tif->decodeTile = NeXTDecode;
  return 1;
}
