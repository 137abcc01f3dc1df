// The Predictor tag layer. It hooks itself into the codec's two setup routines
// so that whatever the tag says when data starts to flow decides which
// transform (if any) wraps the codec's row, strip and tile routines.
#include "codecs/predictor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codecs/predictor_kernels.h"

namespace brennic::detail {
namespace {

// Turns rows into sample differences on their way to a codec, and turns a codec's output back into
// samples on the way out. TIFFPredictorInit only chains the tag methods and the two setup hooks;
// the row, strip and tile routines are wrapped later, when a setup hook runs with a tag value
// other than none. Setup also picks one row transform by predictor, sample width and byte order,
// so the wrappers just call a stored pointer. The saved codec routines, the transform and the row
// geometry are all kept in PredictorState, so setup has to succeed before a wrapper can work.
constexpr int kPredictorNone = 1;
constexpr int kPredictorHorizontal = 2;
constexpr int kPredictorFloatingPoint = 3;

// The entry holds one 16-bit value. Its field bit, FIELD_BIT_CODEC + 0, is the same one
// PredictorSetTag sets and PredictorPrintTag tests; the three must stay equal.
const TIFFFieldDesc kPredictorField = {TIFF_TAG_PREDICTOR, 1, 1, TIFF_TYPE_SHORT, 0, ArgUInt16, ArgUInt16,
                                 FIELD_BIT_CODEC + 0, 0, 0, const_cast<char*>("Predictor"), nullptr};

// The cast is valid only while PredictorState sits at the very start of the block codecState
// points to, since the codec may keep its own members after it.
inline PredictorState* State(TIFF* tif) { return static_cast<PredictorState*>(tif->codecState); }

// Makes the scratch row at least n bytes long. It grows but does not shrink, so after the first
// full row the later ones normally reuse the block without allocating.
bool EnsureScratch(TIFF* tif, size_t n) {
  PredictorState* sp = State(tif);
  if (sp->scratchSize >= n) return true;
  // The allocator takes a signed 32-bit size, so a larger n would turn negative in the cast below.
  if (n > 0x7FFFFFFFu) return false;
  void* grown = _TIFFrealloc(sp->scratch, static_cast<int32_t>(n));
  if (grown == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "No space for floating-point predictor row of %lu bytes",
                 static_cast<unsigned long>(n));
    return false;
  }
  // Pointer and size change only after the allocation succeeded; on failure the state still
  // describes the old block, which TIFFPredictorRelease frees.
  sp->scratch = static_cast<uint8_t*>(grown);
  sp->scratchSize = n;
  return true;
}

// Gives 4 for 32-bit samples and 3 for 24-bit ones. The float kernels divide by this value, and
// PredictorSetup has already refused a depth of zero or one that is not a whole number of bytes.
size_t SampleBytes(TIFF* tif) { return tif->dir.bitsPerSample / 8u; }

// The Acc functions fit the kernels to the PredictorRowMethod signature. With three interleaved
// samples the step is 3, so the bytes 10 20 30 1 2 3 become 10 20 30 11 22 33. Sums wrap: 250 plus
// 10 gives 4.
bool Acc8(TIFF* tif, uint8_t* row, size_t n) { HorAccumulate8Scalar(row, n, State(tif)->sampleStep); return true; }
bool Acc16(TIFF* tif, uint8_t* row, size_t n) { HorAccumulate16Scalar(row, n, State(tif)->sampleStep); return true; }
bool Acc32(TIFF* tif, uint8_t* row, size_t n) { HorAccumulate32Scalar(row, n, State(tif)->sampleStep); return true; }
bool Acc64(TIFF* tif, uint8_t* row, size_t n) { HorAccumulate64Scalar(row, n, State(tif)->sampleStep); return true; }
// Files of the other byte order: the codec delivers file-order samples, which
// are put in host order before summing (and postDecode is then a no-op).
bool SwabAcc16(TIFF* tif, uint8_t* row, size_t n) { SwapSampleBytes(row, n, 2); return Acc16(tif, row, n); }
bool SwabAcc32(TIFF* tif, uint8_t* row, size_t n) { SwapSampleBytes(row, n, 4); return Acc32(tif, row, n); }
bool SwabAcc64(TIFF* tif, uint8_t* row, size_t n) { SwapSampleBytes(row, n, 8); return Acc64(tif, row, n); }

// Inverse of Acc8. With a step of 1 the bytes 10 12 11 become 10 2 255, where 255 is -1 modulo
// 256.
bool Diff8(TIFF* tif, uint8_t* row, size_t n) { HorDifference8Scalar(row, n, State(tif)->sampleStep); return true; }
bool Diff16(TIFF* tif, uint8_t* row, size_t n) { HorDifference16Scalar(row, n, State(tif)->sampleStep); return true; }
bool Diff32(TIFF* tif, uint8_t* row, size_t n) { HorDifference32Scalar(row, n, State(tif)->sampleStep); return true; }
bool Diff64(TIFF* tif, uint8_t* row, size_t n) { HorDifference64Scalar(row, n, State(tif)->sampleStep); return true; }
// The writer hands host-order samples here (postDecode is a no-op while this
// predictor is active): difference them as numbers, then store in file order.
bool DiffSwab16(TIFF* tif, uint8_t* row, size_t n) { Diff16(tif, row, n); SwapSampleBytes(row, n, 2); return true; }
// The order matters: subtraction carries borrows between bytes, so swapping first would give
// differences that SwabAcc32 could not undo.
bool DiffSwab32(TIFF* tif, uint8_t* row, size_t n) { Diff32(tif, row, n); SwapSampleBytes(row, n, 4); return true; }
bool DiffSwab64(TIFF* tif, uint8_t* row, size_t n) { Diff64(tif, row, n); SwapSampleBytes(row, n, 8); return true; }

// Byte planes are most significant first whatever the file's byte order, so
// the floating-point transforms need no swapping variant.
bool FloatAcc(TIFF* tif, uint8_t* row, size_t n) {
  // The kernel copies the whole row into scratch before weaving the planes, so it needs all n
  // bytes there; a failed allocation fails the read.
  if (!EnsureScratch(tif, n)) return false;
  FloatAccumulate(row, n, State(tif)->sampleStep, SampleBytes(tif), State(tif)->scratch);
  return true;
}
// Splits samples into byte planes and then differences the bytes. Two 4-byte samples make an
// 8-byte row: bytes 0 and 1 receive the two most significant bytes, bytes 6 and 7 the two least
// significant.
bool FloatDiff(TIFF* tif, uint8_t* row, size_t n) {
  if (!EnsureScratch(tif, n)) return false;
  FloatDifference(row, n, State(tif)->sampleStep, SampleBytes(tif), State(tif)->scratch);
  return true;
}

// Checks the tag against the directory's sample layout and works out the row geometry for the
// wrappers. Both start routines call it, so reading and writing accept the same combinations. The
// value none returns early and leaves sampleStep and bytesPerRow as they were.
int PredictorSetup(TIFF* tif) {
  static const char kModule[] = "PredictorSetup";
  PredictorState* sp = State(tif);
  const TIFFDirValues& d = tif->dir;
  switch (sp->predictorValue) {
    case kPredictorNone:
      return 1;
    case kPredictorHorizontal:
      if (d.bitsPerSample != 8 && d.bitsPerSample != 16 && d.bitsPerSample != 32 && d.bitsPerSample != 64) {
        TIFFErrorExt(tif->clientData, kModule,
                     "Horizontal differencing \"Predictor\" not supported with %d-bit samples", d.bitsPerSample);
        return 0;
      }
      break;
    case kPredictorFloatingPoint:
      if (d.sampleFormat != TIFF_SAMPLE_FORMAT_IEEEFP) {
        TIFFErrorExt(tif->clientData, kModule, "Floating point \"Predictor\" not supported with %d data format",
                     d.sampleFormat);
        return 0;
      }
      // Byte planes need whole bytes per sample.
      if (d.bitsPerSample == 0 || d.bitsPerSample % 8 != 0) {
        TIFFErrorExt(tif->clientData, kModule, "Floating point \"Predictor\" not supported with %d-bit samples",
                     d.bitsPerSample);
        return 0;
      }
      break;
    default:
      TIFFErrorExt(tif->clientData, kModule, "\"Predictor\" value %d not supported", sp->predictorValue);
      return 0;
  }
  // Interleaved RGB gives 3, so red is predicted from red; with separate planes the neighbouring
  // sample is already of the same channel.
  sp->sampleStep = d.planarConfig == TIFF_PLANAR_CONTIG ? d.samplesPerPixel : 1;
  sp->bytesPerRow = static_cast<size_t>((tif->flags & HF_TILED) ? TIFFTileRowSize64(tif) : TIFFScanlineSize64(tif));
  // A row size of zero has to fail here: the block loops advance by bytesPerRow and would never
  // end with a step of zero.
  return sp->bytesPerRow != 0 ? 1 : 0;
}

// The codec fills the buffer first, then the accumulator rebuilds the samples in place. The whole
// count is treated as one row.
int PredictorReadRow(TIFF* tif, uint8_t* buf, int32_t count, uint16_t sample) {
  PredictorState* sp = State(tif);
  if (sp->codecDecodeRow(tif, buf, count, sample) <= 0) return 0;
  if (count > 0 && !sp->accumulator(tif, buf, static_cast<size_t>(count))) return 0;
  return 1;
}

// Strips and tiles: the transform runs row by row; a request that ends inside
// a row transforms the part it got.
int PredictorReadBlock(TIFF* tif, uint8_t* buf, int32_t count, uint16_t sample) {
  PredictorState* sp = State(tif);
  if (sp->codecDecodeTile(tif, buf, count, sample) <= 0) return 0;
  size_t left = count > 0 ? static_cast<size_t>(count) : 0;
  for (uint8_t* row = buf; left > 0;) {
    // With 100-byte rows a request of 250 bytes is transformed as 100, 100 and 50. Each piece
    // starts its sums afresh, matching the encoder, which does not difference across rows.
    size_t n = left < sp->bytesPerRow ? left : sp->bytesPerRow;
    if (!sp->accumulator(tif, row, n)) return 0;
    row += n;
    left -= n;
  }
  return 1;
}

// Scanline writing differences the caller's row in place.
int PredictorWriteRow(TIFF* tif, uint8_t* buf, int32_t count, uint16_t sample) {
  PredictorState* sp = State(tif);
  // Differencing comes before the codec call, so afterwards the buffer holds differences, in file
  // order if a swapping variant ran; it must be refilled before it is written again.
  if (count > 0 && !sp->differencer(tif, buf, static_cast<size_t>(count))) return 0;
  return sp->codecEncodeRow(tif, buf, count, sample);
}

// Strips and tiles are differenced in a copy: the caller's data stays as given.
int PredictorEncodeTile(TIFF* tif, uint8_t* buf, int32_t count, uint16_t sample) {
  PredictorState* sp = State(tif);
  // With nothing to difference no copy is made, and the codec decides what an empty request
  // returns.
  if (count <= 0) return sp->codecEncodeTile(tif, buf, count, sample);
  auto* copy = static_cast<uint8_t*>(_TIFFmalloc(count));
  if (copy == nullptr) {
    TIFFErrorExt(tif->clientData, "PredictorEncodeTile", "Out of memory allocating %ld byte temp buffer.",
                 static_cast<long>(count));
    return 0;
  }
  std::memcpy(copy, buf, static_cast<size_t>(count));
  size_t left = static_cast<size_t>(count);
  for (uint8_t* row = copy; left > 0;) {
    size_t n = left < sp->bytesPerRow ? left : sp->bytesPerRow;
    if (!sp->differencer(tif, row, n)) {
      _TIFFfree(copy);
      return 0;
    }
    row += n;
    left -= n;
  }
  // The copy has to live until the codec returns, because the codec reads its input from it.
  int result = sp->codecEncodeTile(tif, copy, count, sample);
  _TIFFfree(copy);
  return result;
}

int PredictorStartDecoding(TIFF* tif) {
  PredictorState* sp = State(tif);
  // The codec's own setup goes first, so that any decode routines it installs there are the ones
  // saved and wrapped below.
  if (!sp->codecSetupDecode(tif) || !PredictorSetup(tif)) return 0;
  const uint16_t bps = tif->dir.bitsPerSample;
  const bool swapped = IsSwapped(tif);
  if (sp->predictorValue == kPredictorHorizontal) {
    switch (bps) {
      case 8: sp->accumulator = Acc8; break;
      case 16: sp->accumulator = swapped ? SwabAcc16 : Acc16; break;
      case 32: sp->accumulator = swapped ? SwabAcc32 : Acc32; break;
      // Only 64-bit samples reach the default, since PredictorSetup has refused every width other
      // than 8, 16, 32 and 64.
      default: sp->accumulator = swapped ? SwabAcc64 : Acc64; break;
    }
  } else if (sp->predictorValue == kPredictorFloatingPoint) {
    sp->accumulator = FloatAcc;
  } else {
    return 1;
  }
  // Setup may run more than once on a handle. Without this test a second run would save
  // PredictorReadRow as the codec's routine, and the wrapper would call itself without end.
  if (tif->decodeRow != PredictorReadRow) {
    sp->codecDecodeRow = tif->decodeRow;
    tif->decodeRow = PredictorReadRow;
    sp->codecDecodeStrip = tif->decodeStrip;
    tif->decodeStrip = PredictorReadBlock;
    sp->codecDecodeTile = tif->decodeTile;
    tif->decodeTile = PredictorReadBlock;
  }
  // The accumulators deliver host order themselves.
  if (swapped && (bps > 8 || sp->predictorValue == kPredictorFloatingPoint)) tif->postDecode = PostDecodeNone;
  return 1;
}

// Mirrors PredictorStartDecoding for the encode side: codec setup, tag check, choice of the
// differencer, then wrapping.
int PredictorStartEncoding(TIFF* tif) {
  PredictorState* sp = State(tif);
  if (!sp->codecSetupEncode(tif) || !PredictorSetup(tif)) return 0;
  const uint16_t bps = tif->dir.bitsPerSample;
  const bool swapped = IsSwapped(tif);
  if (sp->predictorValue == kPredictorHorizontal) {
    switch (bps) {
      case 8: sp->differencer = Diff8; break;
      case 16: sp->differencer = swapped ? DiffSwab16 : Diff16; break;
      case 32: sp->differencer = swapped ? DiffSwab32 : Diff32; break;
      default: sp->differencer = swapped ? DiffSwab64 : Diff64; break;
    }
  } else if (sp->predictorValue == kPredictorFloatingPoint) {
    sp->differencer = FloatDiff;
  } else {
    return 1;
  }
  // The same guard as on the decode side keeps PredictorWriteRow from being saved as the codec's
  // own routine.
  if (tif->encodeRow != PredictorWriteRow) {
    sp->codecEncodeRow = tif->encodeRow;
    tif->encodeRow = PredictorWriteRow;
    sp->codecEncodeStrip = tif->encodeStrip;
    tif->encodeStrip = PredictorEncodeTile;
    sp->codecEncodeTile = tif->encodeTile;
    tif->encodeTile = PredictorEncodeTile;
  }
  // The writer swaps the caller's samples into file order before encoding;
  // differences must be taken on host-order numbers, so the differencers
  // above do the swapping themselves, after differencing.
  if (swapped && (bps > 8 || sp->predictorValue == kPredictorFloatingPoint)) tif->postDecode = PostDecodeNone;
  return 1;
}

// Stores the value without judging it; an unsupported one is reported by PredictorSetup when data
// starts to flow. Tags other than Predictor go to the method that was installed before.
int PredictorSetTag(TIFF* tif, uint32_t tag, va_list ap) {
  PredictorState* sp = State(tif);
  if (tag != TIFF_TAG_PREDICTOR) return sp->parentSetField(tif, tag, ap);
  // A 16-bit argument is promoted to int in a variable argument list, so it must be fetched as
  // int.
  sp->predictorValue = static_cast<uint16_t>(va_arg(ap, int));
  SetFieldBit(tif, FIELD_BIT_CODEC + 0);
  tif->flags |= HF_DIRTY_DIRECTORY;
  return 1;
}

// Answers even when the tag was never set, because TIFFPredictorInit stores the value none.
int PredictorGetTag(TIFF* tif, uint32_t tag, va_list ap) {
  PredictorState* sp = State(tif);
  if (tag != TIFF_TAG_PREDICTOR) return sp->parentGetField(tif, tag, ap);
  *va_arg(ap, uint16_t*) = static_cast<uint16_t>(sp->predictorValue);
  return 1;
}

void PredictorPrintTag(TIFF* tif, FILE* out, long flags) {
  PredictorState* sp = State(tif);
  if (FieldSet(tif, FIELD_BIT_CODEC + 0)) {
    std::fprintf(out, "  Predictor: ");
    // The name is followed by the number, as in "horizontal differencing 2 (0x2)"; a value without
    // a name prints just its number.
    switch (sp->predictorValue) {
      case kPredictorNone: std::fprintf(out, "none "); break;
      case kPredictorHorizontal: std::fprintf(out, "horizontal differencing "); break;
      case kPredictorFloatingPoint: std::fprintf(out, "floating point predictor "); break;
      default: break;
    }
    std::fprintf(out, "%u (0x%x)\n", static_cast<unsigned>(sp->predictorValue),
                 static_cast<unsigned>(sp->predictorValue));
  }
  if (sp->parentPrintDir != nullptr) sp->parentPrintDir(tif, out, flags);
}

}  // namespace

// Expects codecState to point at the state block already and the codec's setup hooks to be in
// place, because both hooks are saved here for the start routines to call. The tag merge comes
// first, so if it fails no hook has been replaced.
int TIFFPredictorInit(TIFF* tif) {
  PredictorState* sp = State(tif);
  if (!_TIFFMergeFields(tif, &kPredictorField, 1)) {
    TIFFErrorExt(tif->clientData, "TIFFPredictorInit", "Merging Predictor codec-specific tags failed");
    return 0;
  }
  sp->parentGetField = tif->tagMethods.getField;
  tif->tagMethods.getField = PredictorGetTag;
  sp->parentSetField = tif->tagMethods.setField;
  tif->tagMethods.setField = PredictorSetTag;
  sp->parentPrintDir = tif->tagMethods.printDir;
  tif->tagMethods.printDir = PredictorPrintTag;
  sp->codecSetupDecode = tif->setupDecode;
  tif->setupDecode = PredictorStartDecoding;
  sp->codecSetupEncode = tif->setupEncode;
  tif->setupEncode = PredictorStartEncoding;
  sp->predictorValue = kPredictorNone;
  sp->differencer = nullptr;
  sp->accumulator = nullptr;
  // EnsureScratch and TIFFPredictorRelease both act on these two members, so they need a defined
  // start value before either can run.
  sp->scratch = nullptr;
  sp->scratchSize = 0;
  return 1;
}

// Has to run while the codec's state block still exists, since the hooks to put back are stored in
// it. Clearing the scratch members afterwards leaves no pointer to freed memory.
int TIFFPredictorRelease(TIFF* tif) {
  PredictorState* sp = State(tif);
  tif->tagMethods.getField = sp->parentGetField;
  tif->tagMethods.setField = sp->parentSetField;
  tif->tagMethods.printDir = sp->parentPrintDir;
  tif->setupDecode = sp->codecSetupDecode;
  tif->setupEncode = sp->codecSetupEncode;
  _TIFFfree(sp->scratch);
  sp->scratch = nullptr;
  sp->scratchSize = 0;
  return 1;
}

}  // namespace brennic::detail
