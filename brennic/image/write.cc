// Writing image data: encoded bytes gather in the raw buffer and are appended
// to the place of their strip or tile; the offset and byte-count arrays grow
// as needed and record where each strip went.
#include <cstring>

#include "core/checked_array.h"
#include "core/handle.h"

namespace brennic::detail {
namespace {

// Takes rows, strips or tiles from the caller, runs them through the codec hooks into the raw
// buffer and appends the result to the file. Scanlines gather until the strip changes or a flush
// comes, while whole units are encoded and appended in one call; both end in AppendToStrip, which
// picks the place and updates the offset and byte-count arrays. A currentOffset of 0 tells it to
// place the unit anew. TIFFWriteCheck must pass before data is taken, and TIFFFlush later brings
// the directory on disk up to date.
bool NeedsBitReversal(const TIFF* tif) {
  // The codec's output is reversed only when the handle's bit order differs from the directory's
  // FillOrder, and HF_NO_BIT_REVERSE turns this off altogether.
  return (tif->flags & HF_FILLORDER_MASK) != tif->dir.fillOrder && !(tif->flags & HF_NO_BIT_REVERSE);
}

// Copies the bytes of a strip already written in place to the end of the
// file, so that the rest of it can follow without touching what comes after
// its old place.
bool RelocateStrip(TIFF* tif, uint32_t strip) {
  TIFFDirValues& d = tif->dir;
  uint64_t start = d.stripOffsets[strip];
  uint64_t done = d.stripByteCounts[strip];
  uint64_t end = SeekTo(tif, 0, 2);
  // The byte count may come from the file: the copy is a checked allocation.
  CheckedArray<uint8_t> copy;
  if (!copy.Allocate(tif, done, "TIFFAppendToStrip")) return false;
  // The old bytes are read in full before the seek to the end, as reading and writing share one
  // file position.
  if (done > 0 && (!SeekOk(tif, start) || !ReadExact(tif, copy.data(), done))) return false;
  if (!SeekOk(tif, end) || (done > 0 && !WriteExact(tif, copy.data(), done))) return false;
  // The offset changes only after the copy is written, so a failure leaves it pointing at the old
  // bytes. The new place is at the end of the file and has no upper bound, hence the limit of 0.
  d.stripOffsets[strip] = end;
  tif->currentOffset = end + done;
  tif->inPlaceLimit = 0;
  tif->flags |= HF_DIRTY_STRIP;
  return true;
}

}  // namespace

// Lengthens both arrays by delta zeroed entries. On failure both arrays are freed and stripCount
// becomes 0, so callers must not use earlier pointers or indexes after a 0 result.
int GrowStrips(TIFF* tif, uint32_t delta, const char* module) {
  TIFFDirValues& d = tif->dir;
  uint64_t n = static_cast<uint64_t>(d.stripCount) + delta;
  // The cap keeps the byte size within int32: 0x0FFFFFFF entries of 8 bytes are 0x7FFFFFF8 bytes.
  auto* offsets = n > 0x0FFFFFFF ? nullptr
                                 : static_cast<uint64_t*>(_TIFFrealloc(d.stripOffsets, static_cast<int32_t>(n * 8)));
  // Stored at once, because a successful resize may have moved the block. If the second resize
  // then fails, the clean-up frees the right pointer.
  if (offsets != nullptr) d.stripOffsets = offsets;
  auto* counts = offsets == nullptr ? nullptr
                                    : static_cast<uint64_t*>(_TIFFrealloc(d.stripByteCounts, static_cast<int32_t>(n * 8)));
  if (counts != nullptr) d.stripByteCounts = counts;
  if (offsets == nullptr || counts == nullptr) {
    TIFFErrorExt(tif->clientData, module, "No space to expand strip arrays");
    _TIFFfree(d.stripOffsets);
    _TIFFfree(d.stripByteCounts);
    d.stripOffsets = nullptr;
    d.stripByteCounts = nullptr;
    d.stripCount = 0;
    return 0;
  }
  for (uint64_t i = d.stripCount; i < n; ++i) d.stripOffsets[i] = d.stripByteCounts[i] = 0;
  d.stripCount = static_cast<uint32_t>(n);
  // Longer arrays no longer fit their old fields in the directory, so this flag keeps TIFFFlush
  // from patching them in place.
  tif->flags |= HF_DIRTY_DIRECTORY;
  return 1;
}

namespace {

// Reports a failed append once for its strip: what follows in the same strip
// fails quietly, so a full disk gives one message per strip, not per buffer.
int AppendFailed(TIFF* tif, const char* module, const char* fmt) {
  TIFFErrorExt(tif->clientData, module, fmt, static_cast<unsigned long>(tif->currentRow));
  tif->flags |= HF_WRITE_FAILED;
  return 0;
}

}  // namespace

// Writes cc bytes at the current place of the strip, or first chooses a place when the strip is
// starting. Later calls for the same strip continue at currentOffset. An index out of range, or an
// earlier failure still flagged, returns 0 without a message.
int AppendToStrip(TIFF* tif, uint32_t strip, const uint8_t* data, int32_t cc) {
  static const char kModule[] = "TIFFAppendToStrip";
  TIFFDirValues& d = tif->dir;
  if (strip >= d.stripCount || d.stripOffsets == nullptr) return 0;
  if (tif->flags & HF_WRITE_FAILED) return 0;
  uint64_t old_count = d.stripByteCounts[strip];
  // An offset of 0 means the strip has no place yet; a currentOffset of 0 means the caller wants
  // it written from its start again.
  bool starting = d.stripOffsets[strip] == 0 || tif->currentOffset == 0;
  if (starting) {
    // The old place is reused only if this first piece fits in it; otherwise the strip starts at
    // the end of the file.
    if (d.stripOffsets[strip] != 0 && d.stripByteCounts[strip] != 0 &&
        d.stripByteCounts[strip] >= static_cast<uint64_t>(cc)) {
      if (!SeekOk(tif, d.stripOffsets[strip])) return AppendFailed(tif, kModule, "Seek error at scanline %lu");
      // Marks where the old place ends, so later pieces can't run into what follows. With 500 old
      // bytes at 1000 the limit is 1500: a first piece of 300 ends at 1300, and a second of 300
      // would end at 1600, so RelocateStrip moves the first 300 to the end of the file and the
      // second follows them there.
      tif->inPlaceLimit = d.stripOffsets[strip] + d.stripByteCounts[strip];
    } else {
      d.stripOffsets[strip] = SeekTo(tif, 0, 2);
      tif->inPlaceLimit = 0;
      tif->flags |= HF_DIRTY_STRIP;
    }
    tif->currentOffset = d.stripOffsets[strip];
    // Counting restarts here and grows with each piece, so during a rewrite it holds the bytes
    // written so far, which is the amount RelocateStrip copies.
    d.stripByteCounts[strip] = 0;
  } else if (tif->inPlaceLimit != 0 && tif->currentOffset + static_cast<uint64_t>(cc) > tif->inPlaceLimit) {
    // More data than the old place holds: the strip moves as a whole.
    if (!RelocateStrip(tif, strip)) return AppendFailed(tif, kModule, "Write error at scanline %lu");
  } else if (!SeekOk(tif, tif->currentOffset)) {
    return AppendFailed(tif, kModule, "Seek error at scanline %lu");
  }
  uint64_t end = tif->currentOffset + static_cast<uint64_t>(cc);
  // The first test catches 64-bit wrap-around. The second keeps a classic TIFF within its 32-bit
  // offsets; BigTIFF files have no such limit.
  if (end < tif->currentOffset || (!IsBig(tif) && end > 0xFFFFFFFFull))
    return AppendFailed(tif, kModule, "Maximum TIFF file size exceeded");
  if (WriteBytes(tif, data, cc) != cc) return AppendFailed(tif, kModule, "Write error at scanline %lu");
  tif->currentOffset = end;
  d.stripByteCounts[strip] += static_cast<uint64_t>(cc);
  // Rewriting a strip in place with the same number of bytes leaves both arrays as they were, so
  // the directory need not be touched. Replacing 500 bytes by 300 changes the count and sets the
  // flag.
  if (!starting || d.stripByteCounts[strip] != old_count) tif->flags |= HF_DIRTY_STRIP;
  return 1;
}

// Appends the gathered bytes to the current strip or tile. An empty buffer, or one not marked as
// holding data for writing, counts as success. The buffer is emptied only after the append
// succeeds, so unwritten bytes stay counted.
int FlushRawBuffer(TIFF* tif) {
  if (tif->rawCount <= 0 || !(tif->flags & HF_BUF_FOR_WRITE)) return 1;
  if (NeedsBitReversal(tif)) TIFFReverseBits(tif->rawBuf, tif->rawCount);
  uint32_t unit = (tif->flags & HF_TILED) ? tif->currentTile : tif->currentStrip;
  if (!AppendToStrip(tif, unit, tif->rawBuf, tif->rawCount)) return 0;
  tif->rawCount = 0;
  tif->rawCursor = tif->rawBuf;
  return 1;
}

namespace {

bool BufferReady(TIFF* tif, const char* module) {
  (void)module;
  // A handle opened for reading is marked ready without a buffer.
  if ((tif->flags & HF_BUFFER_READY) && tif->rawBuf != nullptr && tif->rawBufSize > 0) return true;
  // Size -1 lets the set-up choose a buffer from the strip or tile size.
  return TIFFWriteBufferSetup(tif, nullptr, -1) != 0;
}

// The write check runs until data was written; the kind of image (strips or
// tiles) is checked on every call, so that a tile never lands in a strip.
bool WriteAllowed(TIFF* tif, bool tiles, const char* module) {
  if (!(tif->flags & HF_HAS_WRITTEN)) return TIFFWriteCheck(tif, tiles ? 1 : 0, module) != 0;
  if (tiles != ((tif->flags & HF_TILED) != 0)) {
    TIFFErrorExt(tif->clientData, module,
                 tiles ? "Can not write tiles to a stripped image" : "Can not write scanlines to a tiled image");
    return false;
  }
  return true;
}

// A strip index past the arrays adds one strip, for contiguous planes only.
bool GrowForStrip(TIFF* tif, uint32_t strip, const char* module) {
  TIFFDirValues& d = tif->dir;
  if (strip < d.stripCount) return true;
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) {
    TIFFErrorExt(tif->clientData, module, "Can not grow image by strips when using separate planes");
    return false;
  }
  if (!GrowStrips(tif, 1, module)) return false;
  // The image has one more strip now, so the strips per plane are worked out again;
  // SetStripPosition depends on this number.
  d.stripsPerImage = HowMany32(d.imageLength, d.rowsPerStrip);
  return true;
}

// The checks every whole strip or tile write starts with; a write after a
// failed one is tried again. Strips past the arrays are added (GrowForStrip),
// tiles past them are refused.
bool UnitWriteAllowed(TIFF* tif, uint32_t unit, bool tiles, const char* module) {
  tif->flags &= ~HF_WRITE_FAILED;
  if (!WriteAllowed(tif, tiles, module)) return false;
  if (!tiles) return GrowForStrip(tif, unit, module);
  if (unit >= tif->dir.stripCount) {
    TIFFErrorExt(tif->clientData, module, "Tile %lu out of range, max %lu", static_cast<unsigned long>(unit),
                 static_cast<unsigned long>(tif->dir.stripCount));
    return false;
  }
  return true;
}

// The first row of `strip` within its plane becomes the current row.
void SetStripPosition(TIFF* tif, uint32_t strip) {
  const TIFFDirValues& d = tif->dir;
  tif->currentStrip = strip;
  const uint32_t per_plane = d.stripsPerImage == 0 ? 1 : d.stripsPerImage;
  // With 4 strips per plane and 16 rows per strip, strip 6 is the third of its plane (6 % 4 = 2)
  // and starts at row 32.
  tif->currentRow = (strip % per_plane) * d.rowsPerStrip;
}

// The codec's set-up runs once, and the flag is set only on success, so a failed set-up is tried
// again at the next write.
bool SetupEncodeOnce(TIFF* tif) {
  if (tif->flags & HF_CODER_READY) return true;
  if (!tif->setupEncode(tif)) return false;
  tif->flags |= HF_CODER_READY;
  return true;
}

// Appends what the codec gathered for the current strip or tile.
bool FinishUnit(TIFF* tif, uint32_t unit) {
  // The codec may still hold output of its own, so it must finish before rawCount is looked at.
  if (!tif->postEncode(tif)) return false;
  if (tif->rawCount > 0) {
    if (NeedsBitReversal(tif)) TIFFReverseBits(tif->rawBuf, tif->rawCount);
    if (!AppendToStrip(tif, unit, tif->rawBuf, tif->rawCount)) return false;
  }
  tif->rawCount = 0;
  tif->rawCursor = tif->rawBuf;
  return true;
}

// Encodes one whole strip or tile through `encode` and appends the result:
// cc on success, 0 when encoding fails, -1 otherwise. The caller's bytes are
// swapped into the file's order in place.
int32_t EncodeUnit(TIFF* tif, uint32_t unit, uint8_t* data, int32_t cc, TIFFCodeMethod encode) {
  const uint32_t per_plane = tif->dir.stripsPerImage == 0 ? 1 : tif->dir.stripsPerImage;
  // Units are numbered plane after plane: with 4 per plane, unit 6 belongs to sample 1. For
  // contiguous data the result is 0 for every unit inside the image.
  const uint16_t sample = static_cast<uint16_t>(unit / per_plane);
  // FinishUnit calls postEncode itself; a flag left over from scanline writing would make
  // TIFFFlushData call it once more.
  tif->flags &= ~HF_POST_ENCODE;
  if (!tif->preEncode(tif, sample)) return -1;
  tif->postDecode(tif, data, cc);
  if (encode(tif, data, cc, sample) <= 0) return 0;
  if (!FinishUnit(tif, unit)) return -1;
  return cc;
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Checks that the handle can take image data, creates the arrays if there are none and caches the
// tile and scanline sizes. HF_HAS_WRITTEN is set only at the end, so a failed check is repeated on
// the next write.
int TIFFWriteCheck(TIFF* tif, int tiles, const char* module) {
  TIFFDirValues& d = tif->dir;
  if (tif->openMode == kModeReadOnly) {
    TIFFErrorExt(tif->clientData, module, "File not open for writing");
    return 0;
  }
  if ((tiles != 0) != ((tif->flags & HF_TILED) != 0)) {
    TIFFErrorExt(tif->clientData, module,
                 tiles ? "Can not write tiles to a stripped image" : "Can not write scanlines to a tiled image");
    return 0;
  }
  if (!FieldSet(tif, FIELD_BIT_IMAGE_DIMENSIONS)) {
    TIFFErrorExt(tif->clientData, module, "Must set \"ImageWidth\" before writing data");
    return 0;
  }
  if (!FieldSet(tif, FIELD_BIT_PLANAR_CONFIG)) {
    // With one sample per pixel both planar layouts are the same, so a missing setting is filled
    // in; with more samples the caller must choose.
    if (d.samplesPerPixel == 1) {
      d.planarConfig = TIFF_PLANAR_CONTIG;
    } else {
      TIFFErrorExt(tif->clientData, module, "Must set \"PlanarConfiguration\" before writing data");
      return 0;
    }
  }
  if (d.stripOffsets == nullptr && !TIFFSetupStrips(tif)) {
    // TIFFSetupStrips can fail after setting the count. Zeroing it keeps the index checks from
    // accepting strips that have no arrays.
    d.stripCount = 0;
    TIFFErrorExt(tif->clientData, module, "No space for %s arrays", (tif->flags & HF_TILED) ? "tile" : "strip");
    return 0;
  }
  if (tif->flags & HF_TILED) {
    tif->tileSize = TIFFTileSize(tif);
    if (tif->tileSize == 0) return 0;
  } else {
    tif->tileSize = -1;
  }
  tif->scanlineSize = TIFFScanlineSize(tif);
  if (tif->scanlineSize == 0) return 0;
  tif->flags |= HF_HAS_WRITTEN;
  tif->flags &= ~HF_WRITE_FAILED;
  return 1;
}

// Sizes the arrays from the image's geometry and replaces existing ones. When the length is still
// 0 but tile dimensions or rows per strip are set, it starts with samplesPerPixel entries, and
// GrowStrips adds strips as rows arrive.
int TIFFSetupStrips(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  uint32_t count;
  if (tif->flags & HF_TILED) {
    count = (FieldSet(tif, FIELD_BIT_TILE_DIMENSIONS) && d.imageLength == 0) ? d.samplesPerPixel : TIFFNumberOfTiles(tif);
  } else {
    count = (FieldSet(tif, FIELD_BIT_ROWS_PER_STRIP) && d.imageLength == 0) ? d.samplesPerPixel : TIFFNumberOfStrips(tif);
  }
  // The upper bound keeps count * 8 within int32 for the allocations below.
  if (count == 0 || count > 0x0FFFFFFF) return 0;
  d.stripCount = count;
  // Separate planes share the count evenly: 12 strips with 3 samples give 4 per plane.
  d.stripsPerImage = d.planarConfig == TIFF_PLANAR_SEPARATE ? count / d.samplesPerPixel : count;
  _TIFFfree(d.stripOffsets);
  _TIFFfree(d.stripByteCounts);
  d.stripOffsets = static_cast<uint64_t*>(_TIFFmalloc(static_cast<int32_t>(count * 8)));
  d.stripByteCounts = static_cast<uint64_t*>(_TIFFmalloc(static_cast<int32_t>(count * 8)));
  if (d.stripOffsets == nullptr || d.stripByteCounts == nullptr) {
    _TIFFfree(d.stripOffsets);
    _TIFFfree(d.stripByteCounts);
    d.stripOffsets = d.stripByteCounts = nullptr;
    return 0;
  }
  // Zero matters here: AppendToStrip reads an offset of 0 as a strip not placed yet.
  std::memset(d.stripOffsets, 0, count * 8);
  std::memset(d.stripByteCounts, 0, count * 8);
  SetFieldBit(tif, FIELD_BIT_STRIP_OFFSETS);
  SetFieldBit(tif, FIELD_BIT_STRIP_BYTE_COUNTS);
  return 1;
}

// Replaces the raw buffer, freeing the old one only if the handle owns it. Bytes still gathered
// there are dropped, since rawCount returns to 0, so pending data must be flushed first. A buffer
// passed in stays the caller's and must outlive its use.
int TIFFWriteBufferSetup(TIFF* tif, void* buf, int32_t size) {
  if ((tif->flags & HF_OWN_BUFFER) && tif->rawBuf != nullptr) _TIFFfree(tif->rawBuf);
  tif->rawBuf = nullptr;
  bool own = true;
  if (size == -1) {
    int64_t want = (tif->flags & HF_TILED) ? tif->tileSize : TIFFStripSize(tif);
    // A strip of 3000 bytes still gets 8192, and so does a size that came back as 0. With size -1
    // a buffer passed by the caller is ignored.
    if (want < 8192) want = 8192;
    size = static_cast<int32_t>(want);
    buf = nullptr;
  }
  if (buf != nullptr) {
    tif->rawBuf = static_cast<uint8_t*>(buf);
    own = false;
  } else {
    tif->rawBuf = static_cast<uint8_t*>(_TIFFmalloc(size));
  }
  if (tif->rawBuf == nullptr) {
    TIFFErrorExt(tif->clientData, "TIFFWriteBufferSetup", "No space for output buffer");
    // A size of 0 with a null buffer makes BufferReady try the set-up again.
    tif->rawBufSize = 0;
    return 0;
  }
  if (own) {
    tif->flags |= HF_OWN_BUFFER;
  } else {
    tif->flags &= ~HF_OWN_BUFFER;
  }
  tif->rawBufSize = size;
  tif->rawCursor = tif->rawBuf;
  tif->rawCount = 0;
  tif->flags |= HF_BUFFER_READY;
  return 1;
}

// Encodes one row into the raw buffer. Crossing into another strip first flushes the old one, then
// prepares the codec for the new one; the last strip reaches the file only through a later flush.
// Rows are expected in order within a strip, and other rows depend on the codec's seek hook.
int TIFFWriteScanline(TIFF* tif, void* buf, uint32_t row, uint16_t sample) {
  static const char kModule[] = "TIFFWriteScanline";
  TIFFDirValues& d = tif->dir;
  if (!WriteAllowed(tif, false, kModule)) return -1;
  if (!BufferReady(tif, kModule)) return -1;
  tif->flags |= HF_BUF_FOR_WRITE;
  bool grew = false;
  if (row >= d.imageLength) {
    if (d.planarConfig == TIFF_PLANAR_SEPARATE) {
      TIFFErrorExt(tif->clientData, kModule, "Can not change \"ImageLength\" when using separate planes");
      return -1;
    }
    // Contiguous images grow with the rows written. Separate planes can't, because a new length
    // would shift the strip numbers of the later planes.
    d.imageLength = row + 1;
    grew = true;
  }
  uint32_t rps = d.rowsPerStrip == 0 ? 1 : d.rowsPerStrip;
  uint32_t strip;
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) {
    if (sample >= d.samplesPerPixel) {
      TIFFErrorExt(tif->clientData, kModule, "%lu: Sample out of range, max %lu", static_cast<unsigned long>(sample),
                   static_cast<unsigned long>(d.samplesPerPixel));
      return -1;
    }
    // Row 20 with 8 rows per strip lies in strip 2 of its plane; for sample 1 and 4 strips per
    // plane that is strip 6.
    strip = row / rps + static_cast<uint32_t>(sample) * d.stripsPerImage;
  } else {
    strip = row / rps;
  }
  if (strip >= d.stripCount && !GrowStrips(tif, 1, kModule)) return -1;
  // A strip of this image could not be written, and that was reported: the
  // image is incomplete, so its remaining rows fail without messages of their
  // own, and the unwritten data makes the directory write fail too.
  if (tif->flags & HF_WRITE_FAILED) return -1;
  if (strip != tif->currentStrip) {
    // This must come before currentStrip changes, as the flush appends to whatever strip is
    // current.
    if (!TIFFFlushData(tif)) return -1;
    tif->currentStrip = strip;
    if (grew && strip >= d.stripsPerImage) d.stripsPerImage = HowMany32(d.imageLength, rps);
    tif->currentRow = (strip % (d.stripsPerImage == 0 ? 1 : d.stripsPerImage)) * rps;
    if (!SetupEncodeOnce(tif)) return -1;
    tif->rawCount = 0;
    tif->rawCursor = tif->rawBuf;
    // The strip is being written again. With its count at 0, AppendToStrip doesn't reuse the old
    // place but starts at the end of the file.
    if (d.stripByteCounts[strip] > 0) {
      d.stripByteCounts[strip] = 0;
      tif->currentOffset = 0;
    }
    if (!tif->preEncode(tif, sample)) return -1;
    // Tells TIFFFlushData that the codec has an open strip to finish.
    tif->flags |= HF_POST_ENCODE;
  }
  if (row != tif->currentRow) {
    // Going back restarts at the strip's first row, and the hook skips forward from there. With 16
    // rows per strip, in the third strip of a plane, moving from row 40 to row 35 resets to 32 and
    // skips 3.
    if (row < tif->currentRow) {
      tif->currentRow = (strip % (d.stripsPerImage == 0 ? 1 : d.stripsPerImage)) * rps;
      tif->rawCursor = tif->rawBuf;
    }
    if (!tif->seekHook(tif, row - tif->currentRow)) return -1;
    tif->currentRow = row;
  }
  // Changes the caller's buffer in place, so the same row can't be assumed intact for a second
  // write.
  tif->postDecode(tif, static_cast<uint8_t*>(buf), tif->scanlineSize);
  int r = tif->encodeRow(tif, static_cast<uint8_t*>(buf), tif->scanlineSize, sample);
  tif->currentRow = row + 1;
  return r;
}

int32_t TIFFWriteEncodedStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc) {
  static const char kModule[] = "TIFFWriteEncodedStrip";
  TIFFDirValues& d = tif->dir;
  if (!UnitWriteAllowed(tif, strip, false, kModule)) return -1;
  // Bytes past a strip's size would be stored but never read back: data laid
  // out for another YCbCr subsampling, for one, cannot be meant.
  const uint64_t strip_size = d.imageLength == 0 ? 0 : TIFFStripSize64(tif);
  // The size check is skipped while the image length is 0, since the strip size can't be told yet.
  if (strip_size != 0 && cc > 0 && static_cast<uint64_t>(cc) > strip_size) {
    TIFFErrorExt(tif->clientData, kModule, "%ld bytes given for strip %lu, which holds at most %llu",
                 static_cast<long>(cc), static_cast<unsigned long>(strip), static_cast<unsigned long long>(strip_size));
    return -1;
  }
  if (!BufferReady(tif, kModule)) return -1;
  tif->flags |= HF_BUF_FOR_WRITE;
  SetStripPosition(tif, strip);
  if (!SetupEncodeOnce(tif)) return -1;
  tif->rawCount = 0;
  tif->rawCursor = tif->rawBuf;
  // Unlike the scanline path, the old byte count is kept, so AppendToStrip may reuse the old place
  // if the first piece fits.
  if (d.stripByteCounts[strip] > 0) tif->currentOffset = 0;
  return EncodeUnit(tif, strip, static_cast<uint8_t*>(data), cc, tif->encodeStrip);
}

// Stores the bytes as given, with no codec, byte swapping or bit reversal, so they must already be
// in the file's form. Setting currentOffset to 0 makes each call write the strip from its start
// and count its bytes anew.
int32_t TIFFWriteRawStrip(TIFF* tif, uint32_t strip, void* data, int32_t cc) {
  static const char kModule[] = "TIFFWriteRawStrip";
  if (!UnitWriteAllowed(tif, strip, false, kModule)) return -1;
  SetStripPosition(tif, strip);
  tif->currentOffset = 0;
  return AppendToStrip(tif, strip, static_cast<const uint8_t*>(data), cc) ? cc : -1;
}

// Works like TIFFWriteEncodedStrip, but tiles are never added and a size above one tile is cut
// down instead of refused.
int32_t TIFFWriteEncodedTile(TIFF* tif, uint32_t tile, void* data, int32_t cc) {
  static const char kModule[] = "TIFFWriteEncodedTile";
  TIFFDirValues& d = tif->dir;
  if (!UnitWriteAllowed(tif, tile, true, kModule)) return -1;
  if (!BufferReady(tif, kModule)) return -1;
  tif->flags |= HF_BUF_FOR_WRITE;
  tif->currentTile = tile;
  tif->rawCount = 0;
  tif->rawCursor = tif->rawBuf;
  if (d.stripByteCounts[tile] > 0) tif->currentOffset = 0;
  SetTilePosition(tif, tile);
  if (!SetupEncodeOnce(tif)) return -1;
  // TIFFWriteTile passes -1 and so gets a whole tile; tileSize was cached by TIFFWriteCheck.
  if (cc < 1 || cc > tif->tileSize) cc = tif->tileSize;
  return EncodeUnit(tif, tile, static_cast<uint8_t*>(data), cc, tif->encodeTile);
}

int32_t TIFFWriteRawTile(TIFF* tif, uint32_t tile, void* data, int32_t cc) {
  static const char kModule[] = "TIFFWriteRawTile";
  if (!UnitWriteAllowed(tif, tile, true, kModule)) return -1;
  tif->currentTile = tile;
  // As with raw strips, each call starts the tile from its beginning.
  tif->currentOffset = 0;
  return AppendToStrip(tif, tile, static_cast<const uint8_t*>(data), cc) ? cc : -1;
}

int32_t TIFFWriteTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample) {
  // The coordinates are checked first, so that a position outside the image is not turned into the
  // number of some other tile.
  if (!TIFFCheckTile(tif, x, y, z, sample)) return -1;
  return TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, z, sample), buf, -1);
}

void TIFFSetWriteOffset(TIFF* tif, uint64_t offset) { tif->currentOffset = offset; }

int TIFFFlushData(TIFF* tif) {
  if (!(tif->flags & HF_HAS_WRITTEN)) return 1;
  if (tif->flags & HF_POST_ENCODE) {
    // Cleared before the call, so a failing postEncode is not run again by the next flush.
    tif->flags &= ~HF_POST_ENCODE;
    if (!tif->postEncode(tif)) return 0;
  }
  return FlushRawBuffer(tif);
}

// Writes pending data, then updates the directory in the cheapest way that fits: patching the two
// arrays where they stand, or else rewriting the whole directory. Read-only handles have nothing
// to write and succeed.
int TIFFFlush(TIFF* tif) {
  if (tif->openMode == kModeReadOnly) return 1;
  if ((tif->flags & HF_HAS_WRITTEN) && !TIFFFlushData(tif)) return 0;
  TIFFDirValues& d = tif->dir;
  // Patching needs a directory already on disk, a file open for reading and writing, and no change
  // beyond the offsets and counts.
  if ((tif->flags & HF_DIRTY_STRIP) && !(tif->flags & HF_DIRTY_DIRECTORY) && tif->openMode == kModeReadWrite &&
      tif->currentDirOffset != 0 && d.stripOffsets != nullptr) {
    const bool tiled = (tif->flags & HF_TILED) != 0;
    if (RewriteFieldInPlace(tif, tiled ? TIFF_TAG_TILE_OFFSETS : TIFF_TAG_STRIP_OFFSETS, TIFF_TYPE_LONG8, d.stripCount,
                            d.stripOffsets) &&
        RewriteFieldInPlace(tif, tiled ? TIFF_TAG_TILE_BYTE_COUNTS : TIFF_TAG_STRIP_BYTE_COUNTS, TIFF_TYPE_LONG8,
                            d.stripCount, d.stripByteCounts)) {
      // Clearing HF_HAS_WRITTEN makes the next write go through TIFFWriteCheck again.
      tif->flags &= ~(HF_DIRTY_STRIP | HF_HAS_WRITTEN);
      return 1;
    }
  }
  // Also reached when either patch fails; both flags are still set as they were, so the full
  // rewrite takes over.
  if ((tif->flags & (HF_DIRTY_STRIP | HF_DIRTY_DIRECTORY)) && !TIFFRewriteDirectory(tif)) return 0;
  return 1;
}

}  // extern "C"
