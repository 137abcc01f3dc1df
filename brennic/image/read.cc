// Reading image data: raw bytes of a strip or tile are loaded into the raw
// buffer (or, for a mapped file whose bits need no reversal, referenced in the
// mapping itself), handed to the codec's decode hook, and the decoded bytes
// are swapped into host order by the post-decode hook.
#include <cstring>

#include "core/handle.h"

namespace brennic::detail {
namespace {

// Gate shared by the public read calls: it refuses a handle opened write-only, then one whose
// HF_TILED flag disagrees with the kind of unit asked for. The comparison with 0 turns the masked
// flag into a bool, so it can be matched against `tiles` whatever bit the flag uses.
bool CheckRead(TIFF* tif, bool tiles) {
  if (tif->openMode == kModeWriteOnly) {
    TIFFErrorExt(tif->clientData, tif->fileName, "File not open for reading");
    return false;
  }
  if (tiles != ((tif->flags & HF_TILED) != 0)) {
    TIFFErrorExt(tif->clientData, tif->fileName,
                 tiles ? "Can not read tiles from a stripped image" : "Can not read scanlines from a tiled image");
    return false;
  }
  return true;
}

// Raw bytes need their bits turned round when the fill order kept in the handle's flags differs
// from the directory's, unless HF_NO_BIT_REVERSE is set. FillUnit asks twice: once to decide
// whether the mapping can be used in place, once after filling a buffer.
bool NeedsBitReversal(const TIFF* tif) {
  return (tif->flags & HF_FILLORDER_MASK) != tif->dir.fillOrder && !(tif->flags & HF_NO_BIT_REVERSE);
}

// Copies n raw bytes of a strip or tile at `offset` into buf; -1 on failure.
// A read through the procedures that delivered `got` of the `n` bytes asked for.
void ReportShortRead(TIFF* tif, uint64_t got, uint64_t n, const char* module, bool tile) {
  // The position printed is the handle's current one. FillUnit reads before StartUnit moves that
  // position, so the row is where the handle stood before the unit being loaded.
  if (tile) {
    TIFFErrorExt(tif->clientData, module, "Read error at row %lu, col %lu; got %llu bytes, expected %llu",
                 static_cast<unsigned long>(tif->currentRow), static_cast<unsigned long>(tif->currentColumn),
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(n));
  } else {
    TIFFErrorExt(tif->clientData, module, "Read error at scanline %lu; got %llu bytes, expected %llu",
                 static_cast<unsigned long>(tif->currentRow), static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(n));
  }
}

// Returns n or -1, not a partial count. The callers refuse byte counts above 0x7FFFFFFF first,
// because ReadBytes and the return casts work in int32_t.
int64_t ReadRawBytes(TIFF* tif, uint32_t index, uint64_t offset, uint8_t* buf, uint64_t n, const char* module,
                     bool tile) {
  if (tif->flags & HF_MAPPED) {
    uint64_t size = static_cast<uint64_t>(tif->mapSize);
    // Comparing before subtracting keeps an offset past the end from wrapping round. With a
    // mapping of 1000 bytes, offset 900 leaves 100, so n = 200 fails; offset 1200 leaves 0.
    uint64_t avail = offset < size ? size - offset : 0;
    if (n > avail) {
      if (tile) {
        TIFFErrorExt(tif->clientData, module, "Read error at row %lu, col %lu, tile %lu; got %llu bytes, expected %llu",
                     static_cast<unsigned long>(tif->currentRow), static_cast<unsigned long>(tif->currentColumn),
                     static_cast<unsigned long>(index), static_cast<unsigned long long>(avail),
                     static_cast<unsigned long long>(n));
      } else {
        TIFFErrorExt(tif->clientData, module, "Read error at scanline %lu, strip %lu; got %llu bytes, expected %llu",
                     static_cast<unsigned long>(tif->currentRow), static_cast<unsigned long>(index),
                     static_cast<unsigned long long>(avail), static_cast<unsigned long long>(n));
      }
      return -1;
    }
    std::memcpy(buf, tif->mapBase + offset, n);
    return static_cast<int64_t>(n);
  }
  if (!SeekOk(tif, offset)) {
    if (tile) {
      TIFFErrorExt(tif->clientData, module, "Seek error at row %lu, col %lu, tile %lu",
                   static_cast<unsigned long>(tif->currentRow), static_cast<unsigned long>(tif->currentColumn),
                   static_cast<unsigned long>(index));
    } else {
      TIFFErrorExt(tif->clientData, module, "Seek error at scanline %lu, strip %lu",
                   static_cast<unsigned long>(tif->currentRow), static_cast<unsigned long>(index));
    }
    return -1;
  }
  int32_t got = ReadBytes(tif, buf, static_cast<int32_t>(n));
  // A negative result and a short count are both failures; the negative one is reported as 0
  // bytes.
  if (got < 0 || static_cast<uint64_t>(got) != n) {
    ReportShortRead(tif, static_cast<uint64_t>(got < 0 ? 0 : got), n, module, tile);
    return -1;
  }
  return static_cast<int64_t>(n);
}

// Drops the raw buffer and frees it when the handle owns it. A pointer into the mapping or to a
// caller's buffer is just let go. HF_OWN_BUFFER is left as it was, so the caller has to set it to
// suit whatever rawBuf points at next.
void ForgetRawBuffer(TIFF* tif) {
  if ((tif->flags & HF_OWN_BUFFER) && tif->rawBuf != nullptr) _TIFFfree(tif->rawBuf);
  tif->rawBuf = nullptr;
  tif->rawBufSize = 0;
}

// Puts the codec at the start of a unit whose raw bytes are already in rawBuf. FillUnit ends here
// after loading, and SeekToRow calls it alone to decode the current strip again without another
// read.
int StartUnit(TIFF* tif, uint32_t index, bool tile) {
  TIFFDirValues& d = tif->dir;
  if (d.stripByteCounts == nullptr) return 0;
  // The flag is set after setupDecode succeeds, so a failed setup is tried again at the next unit.
  if (!(tif->flags & HF_CODER_READY)) {
    if (!tif->setupDecode(tif)) return 0;
    tif->flags |= HF_CODER_READY;
  }
  // A zero count becomes 1 because it is a divisor below.
  const uint32_t per_plane = d.stripsPerImage == 0 ? 1 : d.stripsPerImage;
  if (tile) {
    tif->currentTile = index;
    SetTilePosition(tif, index);
  } else {
    tif->currentStrip = index;
    // Rows are counted within a plane. With 10 strips per plane and 16 rows per strip, strip 12 is
    // strip 2 of plane 1, so currentRow becomes 32 and preDecode is given plane 1.
    tif->currentRow = (index % per_plane) * d.rowsPerStrip;
  }
  tif->flags &= ~HF_BUF_FOR_WRITE;
  // With HF_NO_READ_RAW nothing was loaded, so the codec gets an empty buffer. Otherwise the
  // cursor goes back to the first byte and the count to the full load, which is what makes a
  // restart possible.
  if (tif->flags & HF_NO_READ_RAW) {
    tif->rawCursor = nullptr;
    tif->rawCount = 0;
  } else {
    tif->rawCursor = tif->rawBuf;
    tif->rawCount = static_cast<int32_t>(tif->rawBufLoaded);
  }
  return tif->preDecode(tif, static_cast<uint16_t>(index / per_plane));
}

// Loads one strip or tile and starts the codec on it; tiles use the same offset and byte count
// arrays as strips. It has no shortcut for a unit that is already loaded: SeekToRow makes that
// test itself.
int FillUnit(TIFF* tif, uint32_t index, bool tile) {
  static const char* const kModules[] = {"TIFFFillStrip", "TIFFFillTile"};
  const char* module = kModules[tile ? 1 : 0];
  TIFFDirValues& d = tif->dir;
  if (d.stripByteCounts == nullptr || index >= d.stripCount) return 0;
  if (!(tif->flags & HF_NO_READ_RAW)) {
    const uint64_t bytes = d.stripByteCounts[index];
    const uint64_t offset = d.stripOffsets != nullptr ? d.stripOffsets[index] : 0;
    if (bytes == 0) {
      TIFFErrorExt(tif->clientData, module,
                   tile ? "%llu: Invalid tile byte count, tile %lu" : "Invalid strip byte count %llu, strip %lu",
                   static_cast<unsigned long long>(bytes), static_cast<unsigned long>(index));
      return 0;
    }
    // TIFFReverseBits works in place and would write to the mapping, so the mapping is used
    // directly just when no reversal is needed.
    if ((tif->flags & HF_MAPPED) && !NeedsBitReversal(tif)) {
      // Decode straight from the mapping: the codec must not write to it.
      ForgetRawBuffer(tif);
      // Ownership has to go before rawBuf points into the mapping; otherwise a later
      // ForgetRawBuffer or TIFFReadBufferSetup would pass that pointer to _TIFFfree.
      tif->flags &= ~HF_OWN_BUFFER;
      uint64_t size = static_cast<uint64_t>(tif->mapSize);
      // Tested in two steps because offset + bytes could wrap. With size 1000 and offset 900, a
      // count of 200 exceeds the 100 bytes left and is refused.
      if (offset > size || bytes > size - offset) {
        if (tile) {
          tif->currentTile = 0xFFFFFFFFu;
        } else {
          TIFFErrorExt(tif->clientData, module, "Read error on strip %lu; got %llu bytes, expected %llu",
                       static_cast<unsigned long>(index),
                       static_cast<unsigned long long>(offset < size ? size - offset : 0),
                       static_cast<unsigned long long>(bytes));
          // SeekToRow compares the wanted strip with currentStrip. The old buffer is already gone
          // here, so this value makes the next scanline read load its strip again.
          tif->currentStrip = 0xFFFFFFFFu;
        }
        return 0;
      }
      tif->rawBuf = tif->mapBase + offset;
      tif->rawBufSize = static_cast<int32_t>(bytes);
      tif->rawBufLoaded = static_cast<int32_t>(bytes);
      tif->rawBufFileOffset = 0;
    } else {
      // The buffer size, the read and the bit reversal below all take int32_t counts.
      if (bytes > 0x7FFFFFFFull) {
        TIFFErrorExt(tif->clientData, module, "Integer overflow");
        return 0;
      }
      // A mapped file whose bits need reversal is read into a buffer of our own.
      if ((tif->flags & HF_MAPPED) && !(tif->flags & HF_OWN_BUFFER) && tif->rawBuf != nullptr &&
          tif->rawBuf >= tif->mapBase && tif->rawBuf < tif->mapBase + tif->mapSize) {
        // An earlier unit left rawBuf pointing into the mapping. The pointer is dropped without a
        // free, and ownership is set so that the size test below allocates a buffer instead of
        // refusing.
        tif->rawBuf = nullptr;
        tif->rawBufSize = 0;
        tif->flags |= HF_OWN_BUFFER;
      }
      // The present buffer cannot hold the unit. The current index is invalidated first, since the
      // steps below may fail or replace the bytes it stands for.
      if (bytes > static_cast<uint64_t>(tif->rawBufSize) || tif->rawBuf == nullptr) {
        if (tile) {
          tif->currentTile = 0xFFFFFFFFu;
        } else {
          tif->currentStrip = 0xFFFFFFFFu;
        }
        // A buffer supplied through TIFFReadBufferSetup is not grown or replaced behind its
        // owner's back; the read is refused.
        if (!(tif->flags & HF_OWN_BUFFER)) {
          TIFFErrorExt(tif->clientData, module,
                       tile ? "Data buffer too small to hold tile %lu" : "Data buffer too small to hold strip %lu",
                       static_cast<unsigned long>(index));
          return 0;
        }
        // A byte count that passes the end of the file cannot be read: say so
        // before a buffer of that size is made for it.
        const uint64_t file_size = FileSize(tif);
        // A file size of 0 is taken as unknown and skips this test.
        if (file_size > 0 && (offset > file_size || bytes > file_size - offset)) {
          ReportShortRead(tif, offset < file_size ? file_size - offset : 0, bytes, module, tile);
          return 0;
        }
        if (!TIFFReadBufferSetup(tif, nullptr, static_cast<int32_t>(bytes))) return 0;
      }
      if (ReadRawBytes(tif, index, offset, tif->rawBuf, bytes, module, tile) < 0) return 0;
      tif->rawBufFileOffset = 0;
      tif->rawBufLoaded = static_cast<int32_t>(bytes);
      if (NeedsBitReversal(tif)) TIFFReverseBits(tif->rawBuf, static_cast<int32_t>(bytes));
    }
  }
  return StartUnit(tif, index, tile);
}

// Brings the codec to `row` in one of three ways: load another strip, restart the current one when
// the row lies behind, or skip forward. With 16 rows per strip, asking for row 5 after reading row
// 9 finds currentRow at 10, restarts at row 0 and skips 5 rows.
bool SeekToRow(TIFF* tif, uint32_t row, uint16_t sample) {
  TIFFDirValues& d = tif->dir;
  if (row >= d.imageLength) {
    TIFFErrorExt(tif->clientData, tif->fileName, "%lu: Row out of range, max %lu", static_cast<unsigned long>(row),
                 static_cast<unsigned long>(d.imageLength));
    return false;
  }
  uint32_t strip;
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) {
    if (sample >= d.samplesPerPixel) {
      TIFFErrorExt(tif->clientData, tif->fileName, "%lu: Sample out of range, max %lu",
                   static_cast<unsigned long>(sample), static_cast<unsigned long>(d.samplesPerPixel));
      return false;
    }
    // The strips of one plane follow all strips of the plane before it. Row 40 of sample 2, with
    // 16 rows per strip and 10 strips per plane, is strip 2 + 20 = 22.
    strip = row / d.rowsPerStrip + static_cast<uint32_t>(sample) * d.stripsPerImage;
  } else {
    strip = row / d.rowsPerStrip;
  }
  if (strip != tif->currentStrip) {
    if (!FillStrip(tif, strip)) return false;
  } else if (row < tif->currentRow) {
    if (!StartUnit(tif, strip, false)) return false;
  }
  if (row != tif->currentRow) {
    // After the branches above currentRow is not past `row`, so this unsigned distance does not
    // wrap.
    if (!tif->seekHook(tif, row - tif->currentRow)) return false;
    tif->currentRow = row;
  }
  return true;
}

}  // namespace

int FillStrip(TIFF* tif, uint32_t strip) { return FillUnit(tif, strip, false); }
int FillTile(TIFF* tif, uint32_t tile) { return FillUnit(tif, tile, true); }

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Replaces the raw buffer. A buffer given by the caller stays the caller's, since clearing
// HF_OWN_BUFFER keeps it from being freed here; a null `buf` makes the handle allocate one of its
// own.
int TIFFReadBufferSetup(TIFF* tif, void* buf, int32_t size) {
  if ((tif->flags & HF_OWN_BUFFER) && tif->rawBuf != nullptr) _TIFFfree(tif->rawBuf);
  tif->rawBuf = nullptr;
  if (buf != nullptr) {
    tif->rawBufSize = size;
    tif->rawBuf = static_cast<uint8_t*>(buf);
    tif->flags &= ~HF_OWN_BUFFER;
  } else {
    // Rounds up to a multiple of 1024 in 64 bits: 1500 becomes 2048. A size of 0 or less rounds to
    // 0 or below and is replaced by 0x7FFFFC00, and a size whose rounding passes the int32_t range
    // is cut to 0x7FFFFFFF.
    int64_t rounded = (static_cast<int64_t>(size) + 1023) / 1024 * 1024;
    if (rounded <= 0 || rounded > 0x7FFFFFFF) rounded = size <= 0 ? 0x7FFFFC00 : 0x7FFFFFFF;
    tif->rawBufSize = static_cast<int32_t>(rounded);
    tif->rawBuf = static_cast<uint8_t*>(_TIFFmalloc(tif->rawBufSize));
    tif->flags |= HF_OWN_BUFFER;
  }
  // Reached with null just after a failed allocation. HF_OWN_BUFFER stays set then, which is why
  // the places that free the buffer test the pointer too.
  if (tif->rawBuf == nullptr) {
    TIFFErrorExt(tif->clientData, "TIFFReadBufferSetup", "No space for data buffer at scanline %lu",
                 static_cast<unsigned long>(tif->currentRow));
    tif->rawBufSize = 0;
    return 0;
  }
  return 1;
}

// Returns 1 or -1. `buf` must have room for scanlineSize bytes.
int TIFFReadScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
  if (!CheckRead(tif, false)) return -1;
  if (!SeekToRow(tif, row, sample)) return -1;
  int r = tif->decodeRow(tif, static_cast<uint8_t*>(buf), tif->scanlineSize, sample);
  // Moved on even when decoding failed. Reading the same row again then finds it behind
  // currentRow, and SeekToRow restarts the strip.
  tif->currentRow = row + 1;
  if (r > 0) {
    tif->postDecode(tif, static_cast<uint8_t*>(buf), tif->scanlineSize);
    return 1;
  }
  return -1;
}

// Decodes a strip from its start and returns the number of bytes asked of the codec. A `size` of
// -1 means the whole strip; a smaller `size` decodes just that many bytes.
int32_t TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size) {
  if (!CheckRead(tif, false)) return -1;
  TIFFDirValues& d = tif->dir;
  if (strip >= d.stripCount) {
    TIFFErrorExt(tif->clientData, "TIFFReadEncodedStrip", "%lu: Strip out of range, max %lu",
                 static_cast<unsigned long>(strip), static_cast<unsigned long>(d.stripCount));
    return -1;
  }
  // rowsPerStrip may exceed the image length when one strip holds everything, so it is cut to the
  // length before strips are counted.
  uint32_t rps = d.rowsPerStrip < d.imageLength ? d.rowsPerStrip : d.imageLength;
  if (rps == 0) return -1;
  uint32_t per_plane = HowMany32(d.imageLength, rps);
  if (per_plane == 0) return -1;
  // The last strip of a plane can be short. With 100 rows and 16 per strip there are 7 strips per
  // plane; strip 6 starts at row 96 and has 4 rows, and strip 8 is strip 1 of plane 1, starting at
  // row 16.
  uint32_t first = rps * (strip % per_plane);
  uint32_t rows = d.imageLength - first;
  if (rows > rps) rows = rps;
  uint16_t plane = static_cast<uint16_t>(strip / per_plane);
  int32_t n = TIFFVStripSize(tif, rows);
  if (n <= 0) return -1;
  if (size != -1 && size < n) n = size;
  if (!FillStrip(tif, strip)) return -1;
  const int decoded = tif->decodeStrip(tif, static_cast<uint8_t*>(buf), n, plane);
  // The codec now stands past the rows it was given (or wherever it
  // failed): a scanline read in this strip must start the strip again.
  tif->currentRow = first + rows;
  if (decoded <= 0) return -1;
  tif->postDecode(tif, static_cast<uint8_t*>(buf), n);
  return n;
}

// Copies the stored bytes as they are in the file, with no decoding and no bit reversal. The raw
// buffer and the current strip are left alone, so scanline reading can go on afterwards.
int32_t TIFFReadRawStrip(TIFF* tif, uint32_t strip, void* buf, int32_t size) {
  static const char kModule[] = "TIFFReadRawStrip";
  if (!CheckRead(tif, false)) return -1;
  TIFFDirValues& d = tif->dir;
  if (strip >= d.stripCount || d.stripByteCounts == nullptr) {
    TIFFErrorExt(tif->clientData, kModule, "%lu: Strip out of range, max %lu", static_cast<unsigned long>(strip),
                 static_cast<unsigned long>(d.stripCount));
    return -1;
  }
  if (tif->flags & HF_NO_READ_RAW) {
    TIFFErrorExt(tif->clientData, kModule, "Compression scheme does not support access to raw uncompressed data");
    return -1;
  }
  uint64_t bytes = d.stripByteCounts[strip];
  if (bytes == 0) {
    TIFFErrorExt(tif->clientData, kModule, "%llu: Invalid strip byte count, strip %lu",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long>(strip));
    return -1;
  }
  if (bytes > 0x7FFFFFFFull) {
    TIFFErrorExt(tif->clientData, kModule, "Integer overflow");
    return -1;
  }
  // With 1000 stored bytes, a size of 300 copies the first 300 and -1 copies all 1000.
  uint64_t n = (size != -1 && static_cast<uint64_t>(size) < bytes) ? static_cast<uint64_t>(size) : bytes;
  uint64_t offset = d.stripOffsets != nullptr ? d.stripOffsets[strip] : 0;
  return static_cast<int32_t>(ReadRawBytes(tif, strip, offset, static_cast<uint8_t*>(buf), n, kModule, false));
}

int32_t TIFFReadEncodedTile(TIFF* tif, uint32_t tile, void* buf, int32_t size) {
  if (!CheckRead(tif, true)) return -1;
  TIFFDirValues& d = tif->dir;
  if (tile >= d.stripCount) {
    TIFFErrorExt(tif->clientData, "TIFFReadEncodedTile", "%lu: Tile out of range, max %lu",
                 static_cast<unsigned long>(tile), static_cast<unsigned long>(d.stripCount));
    return -1;
  }
  // Unlike strips, tiles are not shortened at the image edge: each one is decoded at the handle's
  // full tileSize.
  int32_t n = tif->tileSize;
  if (n <= 0) return -1;
  if (size != -1 && size < n) n = size;
  if (!FillTile(tif, tile)) return -1;
  uint32_t per_plane = d.stripsPerImage == 0 ? 1 : d.stripsPerImage;
  if (tif->decodeTile(tif, static_cast<uint8_t*>(buf), n, static_cast<uint16_t>(tile / per_plane)) <= 0) return -1;
  tif->postDecode(tif, static_cast<uint8_t*>(buf), n);
  return n;
}

int32_t TIFFReadRawTile(TIFF* tif, uint32_t tile, void* buf, int32_t size) {
  static const char kModule[] = "TIFFReadRawTile";
  if (!CheckRead(tif, true)) return -1;
  TIFFDirValues& d = tif->dir;
  if (tile >= d.stripCount || d.stripByteCounts == nullptr) {
    TIFFErrorExt(tif->clientData, kModule, "%lu: Tile out of range, max %lu", static_cast<unsigned long>(tile),
                 static_cast<unsigned long>(d.stripCount));
    return -1;
  }
  if (tif->flags & HF_NO_READ_RAW) {
    TIFFErrorExt(tif->clientData, kModule, "Compression scheme does not support access to raw uncompressed data");
    return -1;
  }
  uint64_t bytes = d.stripByteCounts[tile];
  if (bytes > 0x7FFFFFFFull) {
    TIFFErrorExt(tif->clientData, kModule, "Integer overflow");
    return -1;
  }
  uint64_t n = (size != -1 && static_cast<uint64_t>(size) < bytes) ? static_cast<uint64_t>(size) : bytes;
  // An empty tile gives 0 bytes and no error, whereas TIFFReadRawStrip refuses an empty strip.
  if (n == 0) return 0;
  uint64_t offset = d.stripOffsets != nullptr ? d.stripOffsets[tile] : 0;
  return static_cast<int32_t>(ReadRawBytes(tif, tile, offset, static_cast<uint8_t*>(buf), n, kModule, true));
}

// The coordinates are checked before they are turned into a tile number. The size of -1 asks for
// the whole tile, so `buf` must hold tileSize bytes.
int32_t TIFFReadTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
  if (!CheckRead(tif, true) || !TIFFCheckTile(tif, x, y, z, sample)) return -1;
  return TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

}  // extern "C"
