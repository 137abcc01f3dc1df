// The ThunderScan decoder. Every code byte carries its kind in the top two
// bits; pixels are 4-bit, two per byte, high nibble first. Pixels past the
// row's width are counted but never stored, so a damaged row cannot write
// outside the caller's row.
#include "codecs/thunderscan.h"

#include <cinttypes>
#include <cstring>

namespace brennic::detail {
namespace {

constexpr int kRun = 0x00;
constexpr int kTwoBitDeltas = 0x40;
constexpr int kThreeBitDeltas = 0x80;
constexpr int kRawPixel = 0xC0;
constexpr int kTwoBitSkip = 2;
constexpr int kThreeBitSkip = 4;
constexpr int kTwoBitDelta[4] = {0, 1, 0, -1};
constexpr int kThreeBitDelta[8] = {0, 1, 2, 3, 0, -3, -2, -1};

int ThunderSetupDecode(TIFF* tif) {
  if (tif->dir.bitsPerSample != 4) {
    TIFFErrorExt(tif->clientData, "ThunderSetupDecode",
                 "Wrong bitspersample value (%d), Thunder decoder only supports 4bits per sample.",
                 static_cast<int>(tif->dir.bitsPerSample));
    return 0;
  }
  return 1;
}

// One row of `width` pixels into `row` (ceil(width / 2) bytes).
bool DecodeOneRow(TIFF* tif, uint8_t* row, uint32_t width, uint32_t row_number) {
  const uint8_t* bp = tif->rawCursor;
  int64_t cc = tif->rawCount;
  unsigned last = 0;
  uint64_t npixels = 0;
  std::memset(row, 0, (static_cast<size_t>(width) + 1) / 2);
  auto put = [&](unsigned v) {
    if (npixels < width) {
      uint8_t& byte = row[npixels / 2];
      byte = (npixels & 1) ? static_cast<uint8_t>((byte & 0xF0) | v) : static_cast<uint8_t>(v << 4);
    }
    ++npixels;
  };
  while (cc > 0 && npixels < width) {
    const unsigned c = *bp++;
    --cc;
    switch (c & 0xC0) {
      case kRun: {
        const unsigned n = c & 0x3F;
        if (npixels + n <= width) {
          for (unsigned i = 0; i < n; ++i) put(last);
        } else {
          npixels += n;  // a run past the row is dropped, not cut
        }
        break;
      }
      case kTwoBitDeltas:
        for (int shift = 4; shift >= 0; shift -= 2) {
          const unsigned d = (c >> shift) & 3;
          if (d == kTwoBitSkip) continue;
          last = (last + static_cast<unsigned>(kTwoBitDelta[d])) & 0xF;
          put(last);
        }
        break;
      case kThreeBitDeltas:
        for (int shift = 3; shift >= 0; shift -= 3) {
          const unsigned d = (c >> shift) & 7;
          if (d == kThreeBitSkip) continue;
          last = (last + static_cast<unsigned>(kThreeBitDelta[d])) & 0xF;
          put(last);
        }
        break;
      case kRawPixel:
        last = c & 0xF;
        put(last);
        break;
    }
  }
  tif->rawCursor = const_cast<uint8_t*>(bp);
  tif->rawCount = static_cast<int32_t>(cc);
  if (npixels != width) {
    TIFFErrorExt(tif->clientData, "ThunderDecode", "%s data at scanline %lu (%" PRIu64 " != %" PRIu64 ")",
                 npixels < width ? "Not enough" : "Too much", static_cast<unsigned long>(row_number),
                 npixels, static_cast<uint64_t>(width));
    return false;
  }
  return true;
}

int ThunderDecodeRow(TIFF* tif, uint8_t* buf, int32_t occ, uint16_t) {
  const int32_t row_size = tif->scanlineSize;
  if (row_size <= 0 || occ % row_size != 0) {
    TIFFErrorExt(tif->clientData, "ThunderDecodeRow", "Fractional scanlines cannot be read");
    return 0;
  }
  // A row is never wider than the scanline it is stored in.
  uint32_t width = tif->dir.imageWidth;
  if (static_cast<uint64_t>(width) > 2ull * static_cast<uint64_t>(row_size)) width = 2u * static_cast<uint32_t>(row_size);
  for (uint32_t row = tif->currentRow; occ > 0; occ -= row_size, buf += row_size, ++row)
    if (!DecodeOneRow(tif, buf, width, row)) return 0;
  return 1;
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" int TIFFInitThunderScanCodec(TIFF* tif, int scheme) {
  (void)scheme;
  tif->setupDecode = ThunderSetupDecode;
  tif->decodeRow = ThunderDecodeRow;
  tif->decodeStrip = ThunderDecodeRow;
  return 1;
}
