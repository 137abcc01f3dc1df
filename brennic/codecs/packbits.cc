// The PackBits codec. Decoding copies literals and fills runs straight into
// the caller's buffer; a header that asks for more than the caller wants is
// cut to fit (with a warning), so damaged data never writes past the row or
// strip. Encoding keeps the open literal's header writable until it is full
// or a run follows, and merges a 2-byte run between two literals into them,
// since that costs no more than the run did.
#include "codecs/packbits.h"

#include <cstring>

namespace brennic::detail {
namespace {

struct PackBitsState {
  int32_t bytesPerRow;  // rows are coded one by one: no run spans two of them
};

enum EncodeState { kBase, kLiteral, kRun, kLiteralRun };

constexpr int kMaxRun = 128;
constexpr int kFullLiteralHeader = 127;  // a literal of 128 bytes

int PackBitsDecode(TIFF* tif, uint8_t* op, int32_t occ, uint16_t) {
  const uint8_t* bp = tif->rawCursor;
  int64_t cc = tif->rawCount;
  while (cc > 0 && occ > 0) {
    int n = static_cast<int8_t>(*bp++);
    --cc;
    if (n < 0) {
      if (n == -128) continue;  // no operation
      n = 1 - n;
      if (occ < n) {
        TIFFWarningExt(tif->clientData, "PackBitsDecode", "Discarding %lu bytes to avoid buffer overrun",
                       static_cast<unsigned long>(n - occ));
        n = occ;
      }
      if (cc == 0) break;  // the run's byte is missing
      std::memset(op, *bp, static_cast<size_t>(n));
      ++bp;
      --cc;
    } else {
      n += 1;
      if (occ < n) {
        TIFFWarningExt(tif->clientData, "PackBitsDecode", "Discarding %lu bytes to avoid buffer overrun",
                       static_cast<unsigned long>(n - occ));
        n = occ;
      }
      if (cc < n) n = static_cast<int>(cc);
      std::memcpy(op, bp, static_cast<size_t>(n));
      bp += n;
      cc -= n;
    }
    op += n;
    occ -= n;
  }
  tif->rawCursor = const_cast<uint8_t*>(bp);
  tif->rawCount = static_cast<int32_t>(cc);
  if (occ > 0) {
    TIFFErrorExt(tif->clientData, "PackBitsDecode", "Not enough data for scanline %lu",
                 static_cast<unsigned long>(tif->currentRow));
    return 0;
  }
  return 1;
}

int PackBitsBeginEncode(TIFF* tif, uint16_t) {
  _TIFFfree(tif->codecState);
  auto* sp = static_cast<PackBitsState*>(_TIFFmalloc(sizeof(PackBitsState)));
  tif->codecState = sp;
  if (sp == nullptr) return 0;
  sp->bytesPerRow = (tif->flags & HF_TILED) ? TIFFTileRowSize(tif) : tif->scanlineSize;
  return 1;
}

int PackBitsFinishEncode(TIFF* tif) {
  _TIFFfree(tif->codecState);
  tif->codecState = nullptr;
  return 1;
}

int PackBitsEncodeRow(TIFF* tif, uint8_t* buf, int32_t cc, uint16_t) {
  const uint8_t* bp = buf;
  const uint8_t* const end = buf + (cc > 0 ? cc : 0);
  uint8_t* op = tif->rawCursor;
  uint8_t* ep = tif->rawBuf + tif->rawBufSize;
  uint8_t* literal = nullptr;  // header of the open literal
  EncodeState state = kBase;
  while (bp < end) {
    const uint8_t b = *bp++;
    int n = 1;
    while (bp < end && *bp == b) {
      ++bp;
      ++n;
    }
  again:
    if (ep - op < 3) {
      if ((state == kLiteral || state == kLiteralRun) && literal > tif->rawBuf) {
        // Keep the open literal (and a run behind it) so that its header
        // can still grow: flush what lies before it and move it down.
        tif->rawCount = static_cast<int32_t>(literal - tif->rawBuf);
        if (!FlushRawBuffer(tif)) return -1;
        const size_t keep = static_cast<size_t>(op - literal);
        std::memmove(tif->rawBuf, literal, keep);
        op = tif->rawBuf + keep;
        literal = tif->rawBuf;
      } else {
        // A buffer too small to hold the literal closes it.
        state = kBase;
        tif->rawCount = static_cast<int32_t>(op - tif->rawBuf);
        if (!FlushRawBuffer(tif)) return -1;
        op = tif->rawBuf;
      }
      if (ep - op < 3) goto again_closed;
    }
    switch (state) {
      case kBase:
      case kRun:
      case kLiteral:
        if (n > 1) {
          state = state == kLiteral ? kLiteralRun : kRun;
          if (n > kMaxRun) {
            *op++ = static_cast<uint8_t>(-(kMaxRun - 1));
            *op++ = b;
            n -= kMaxRun;
            goto again;
          }
          *op++ = static_cast<uint8_t>(1 - n);
          *op++ = b;
        } else {
          if (state == kLiteral) {
            ++*literal;
            *op++ = b;
          } else {
            literal = op;
            *op++ = 0;
            *op++ = b;
          }
          // What follows while the literal stays open is taken here at
          // once, with the result the state machine gives group by group:
          // single bytes join the literal, and so does a run of 2 followed
          // by a single byte (the merge of LITERAL_RUN). Anything else goes
          // back to the machine.
          uint8_t header = *literal;
          while (header < kFullLiteralHeader && ep - op >= 5 && bp < end) {
            if (bp + 1 == end || bp[0] != bp[1]) {
              *op++ = *bp++;
              ++header;
              continue;
            }
            // A run of exactly 2, then a single byte, with room to merge.
            if (header < kFullLiteralHeader - 1 && bp + 2 < end && bp[2] != bp[1] &&
                (bp + 3 == end || bp[3] != bp[2])) {
              *op++ = *bp++;
              *op++ = *bp++;
              header = static_cast<uint8_t>(header + 2);
              continue;
            }
            break;
          }
          *literal = header;
          state = header == kFullLiteralHeader ? kBase : kLiteral;
        }
        break;
      case kLiteralRun:
        if (n == 1 && op[-2] == static_cast<uint8_t>(-1) && *literal < kFullLiteralHeader - 1) {
          *literal = static_cast<uint8_t>(*literal + 2);
          state = *literal == kFullLiteralHeader ? kBase : kLiteral;
          op[-2] = op[-1];
        } else {
          state = kRun;
        }
        goto again;
    }
  }
  tif->rawCount = static_cast<int32_t>(op - tif->rawBuf);
  tif->rawCursor = op;
  return 1;
again_closed:
  // Only a raw buffer of fewer than 3 bytes gets here.
  TIFFErrorExt(tif->clientData, "PackBitsEncode", "Raw buffer too small for PackBits data");
  return -1;
}

int PackBitsEncodeChunk(TIFF* tif, uint8_t* data, int32_t cc, uint16_t sample) {
  const auto* sp = static_cast<const PackBitsState*>(tif->codecState);
  const int32_t row = sp != nullptr && sp->bytesPerRow > 0 ? sp->bytesPerRow : cc;
  while (cc > 0) {
    const int32_t chunk = cc < row ? cc : row;
    if (PackBitsEncodeRow(tif, data, chunk, sample) < 0) return -1;
    data += chunk;
    cc -= chunk;
  }
  return 1;
}

void PackBitsCleanup(TIFF* tif) {
  _TIFFfree(tif->codecState);
  tif->codecState = nullptr;
  TIFFResetCodecHooks(tif);
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" int TIFFInitPackBitsCodec(TIFF* tif, int scheme) {
  (void)scheme;
  tif->decodeRow = PackBitsDecode;
  tif->decodeStrip = PackBitsDecode;
  tif->decodeTile = PackBitsDecode;
  tif->preEncode = PackBitsBeginEncode;
  tif->postEncode = PackBitsFinishEncode;
  tif->encodeRow = PackBitsEncodeRow;
  tif->encodeStrip = PackBitsEncodeChunk;
  tif->encodeTile = PackBitsEncodeChunk;
  tif->cleanupHook = PackBitsCleanup;
  return 1;
}
