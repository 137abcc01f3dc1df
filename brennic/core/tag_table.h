// The tag table: one constexpr row per built-in tag says everything the
// library knows about it (number, name, types and counts, field bit, where
// the value lives in the directory record and how it is set, got, defaulted,
// read and written). The public field descriptions (_TIFFGetTiffFields) are
// made from the rows at compile time; field access, the directory reader and
// the writer look rows up instead of repeating per-tag knowledge.
//
// Adding a tag is one row in core/tag_table.cc. A tag kept as a custom value
// needs only the descriptive columns; a tag kept in TIFFDirValues names its
// member (Slot), and a tag with rules of its own names the steps that apply
// them (declared at the end of this header, defined in core/directory.cc).
#ifndef BRENNIC_CORE_TAG_TABLE_H_
#define BRENNIC_CORE_TAG_TABLE_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/handle.h"

namespace brennic::detail {

struct TagRow;

// A set, get or default step of one tag. Arguments are taken from *ap.
// Setters answer a SetOutcome; getters and defaults 1 (answered) or 0.
using TagStep = int (*)(TIFF* tif, const TagRow& row, va_list* ap);

enum SetOutcome : int {
  kSetRefused = 0,    // nothing stored, message given
  kSetStored = 1,     // stored: the field bit and the dirty flag are set
  kSetStoredNoBit = 2,  // stored without a field bit (pseudo tags)
};

// Where the value of a tag lives in TIFFDirValues, which decides the plain
// store and load (and the writer's source).
enum class Slot : uint8_t {
  kNone,        // not in the record: a custom value, or a tag not kept
  kUInt32,      // uint32 member, passed as uint32
  kUInt16,      // uint16 member, passed as int; lo..hi when hi != 0
  kFloat,       // float member, passed as double
  kUInt16Pair,  // uint16[2] member, passed as two ints
  kPointer,     // array member, handed out as its pointer
};

// How the directory reader fetches an entry of the tag.
enum class Fetch : uint8_t {
  kNormal,          // last pass, converted by its setArgKind, recovering
  kFirst,           // before everything else (SamplesPerPixel, Compression)
  kLayout,          // first pass, without recovery: it shapes the layout
  kStripArray,      // field bit in the first pass, array in the last
  kShortPerSample,  // one uint16, or equal values per sample
  kCurves,          // 2^bitsPerSample entries per colour
  kSampleExtremes,  // one double per sample
  kOldSubfileType,  // mapped onto SubfileType
};

// How the directory writer emits the tag when its field bit is set.
enum class Write : uint8_t {
  kNone,            // not written (custom values are written from the record)
  kShort,
  kLong,
  kShortOrLong,     // SHORT when the value fits 16 bits
  kShortPerSample,  // the one value repeated for every sample
  kRational,
  kShortPair,
  kStripArray,      // the offsets or counts of an untiled image
  kTileArray,       // the same of a tiled image
  kColorMap,
  kExtraSamples,
  kSampleExtremes,  // typed by SampleFormat
  kRationalArray,   // writeCount floats
  kTransferFunction,
  kInkNames,
  kSubIFD,
};

// Whether a directory without the tag is refused by the reader.
enum class Required : uint8_t {
  kNo,
  kYes,
  kForData,         // the offsets of the strips or tiles, whichever the image has
  kUnlessEstimated, // byte counts, estimated from the layout where they can be
  kForPalette,      // palette images with fewer than 8 bits
};

struct TagRow {
  uint32_t tag = 0;
  const char* name = nullptr;
  int16_t readCount = 0;
  int16_t writeCount = 0;
  int type = TIFF_TYPE_NOTYPE;
  TIFFArgKind setArgKind = ArgNone;
  TIFFArgKind getArgKind = ArgNone;
  uint16_t fieldBit = FIELD_BIT_CUSTOM;
  uint8_t okToChange = 0;
  uint8_t passCount = 0;
  TIFFFieldTable* subFields = nullptr;
  // Directory record.
  Slot slot = Slot::kNone;
  uint16_t offset = 0;   // of the member in TIFFDirValues
  uint16_t lo = 0;       // accepted uint16 values (hi 0: any)
  uint16_t hi = 0;
  uint32_t initial = 0;  // the member's value at directory set-up
  TagStep set = nullptr;       // replaces the plain store
  TagStep get = nullptr;       // replaces the plain load
  TagStep fallback = nullptr;  // TIFFGetFieldDefaulted when the field is not set
  // Reader and writer.
  Fetch fetch = Fetch::kNormal;
  Write write = Write::kNone;
  Required required = Required::kNo;
  const char* requiredAs = nullptr;  // name in the missing-field message, when not `name`

  // Builders, so that a row reads left to right in the table.
  constexpr TagRow Gets(TIFFArgKind k) const { TagRow r = *this; r.getArgKind = k; return r; }
  constexpr TagRow Sub(TIFFFieldTable* t) const { TagRow r = *this; r.subFields = t; return r; }
  constexpr TagRow In(Slot s, size_t off, uint32_t init = 0) const {
    TagRow r = *this;
    r.slot = s;
    r.offset = static_cast<uint16_t>(off);
    r.initial = init;
    return r;
  }
  constexpr TagRow Range(uint16_t l, uint16_t h) const { TagRow r = *this; r.lo = l; r.hi = h; return r; }
  constexpr TagRow OnSet(TagStep s) const { TagRow r = *this; r.set = s; return r; }
  constexpr TagRow OnGet(TagStep s) const { TagRow r = *this; r.get = s; return r; }
  constexpr TagRow Default(TagStep s) const { TagRow r = *this; r.fallback = s; return r; }
  constexpr TagRow Reads(Fetch f) const { TagRow r = *this; r.fetch = f; return r; }
  constexpr TagRow Writes(Write w) const { TagRow r = *this; r.write = w; return r; }
  constexpr TagRow Needs(Required q, const char* as = nullptr) const {
    TagRow r = *this;
    r.required = q;
    r.requiredAs = as;
    return r;
  }
};

// The descriptive columns of a row, in the order of TIFFFieldDesc.
constexpr TagRow Tag(uint32_t tag, const char* name, int16_t readCount, int16_t writeCount, int type,
                     TIFFArgKind setArgKind, uint16_t fieldBit, uint8_t okToChange, uint8_t passCount) {
  TagRow r;
  r.tag = tag;
  r.name = name;
  r.readCount = readCount;
  r.writeCount = writeCount;
  r.type = type;
  r.setArgKind = setArgKind;
  r.fieldBit = fieldBit;
  r.okToChange = okToChange;
  r.passCount = passCount;
  return r;
}

// The rows of the built-in TIFF table, in the table's published order.
std::span<const TagRow> TiffTagRows();
// The first row of `tag` in the TIFF table, or null.
const TagRow* FindTagRow(uint32_t tag);
// The row of a tag the library itself depends on (always present).
const TagRow& TagRowOf(uint32_t tag);

// The member a row's slot names.
template <typename T>
T* SlotOf(TIFFDirValues& d, const TagRow& row) {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(&d) + row.offset);
}
template <typename T>
const T* SlotOf(const TIFFDirValues& d, const TagRow& row) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(&d) + row.offset);
}

// Steps of the tags with rules of their own (core/directory.cc).
int SetBitsPerSample(TIFF* tif, const TagRow& row, va_list* ap);
int SetCompression(TIFF* tif, const TagRow& row, va_list* ap);
int SetSamplesPerPixel(TIFF* tif, const TagRow& row, va_list* ap);
int SetRowsPerStrip(TIFF* tif, const TagRow& row, va_list* ap);
int SetTransferFunction(TIFF* tif, const TagRow& row, va_list* ap);
int SetColorMap(TIFF* tif, const TagRow& row, va_list* ap);
int SetTileSize(TIFF* tif, const TagRow& row, va_list* ap);
int SetTileDepth(TIFF* tif, const TagRow& row, va_list* ap);
int SetSubIFD(TIFF* tif, const TagRow& row, va_list* ap);
int SetInkNames(TIFF* tif, const TagRow& row, va_list* ap);
int SetExtraSamples(TIFF* tif, const TagRow& row, va_list* ap);
int SetSampleFormat(TIFF* tif, const TagRow& row, va_list* ap);
int SetSampleExtremes(TIFF* tif, const TagRow& row, va_list* ap);
int SetFloatArray(TIFF* tif, const TagRow& row, va_list* ap);
int SetMatteing(TIFF* tif, const TagRow& row, va_list* ap);
int SetDataType(TIFF* tif, const TagRow& row, va_list* ap);
int SetPerSample(TIFF* tif, const TagRow& row, va_list* ap);

int GetTransferFunction(TIFF* tif, const TagRow& row, va_list* ap);
int GetColorMap(TIFF* tif, const TagRow& row, va_list* ap);
int GetSubIFD(TIFF* tif, const TagRow& row, va_list* ap);
int GetExtraSamples(TIFF* tif, const TagRow& row, va_list* ap);
int GetSampleExtremes(TIFF* tif, const TagRow& row, va_list* ap);
int GetMatteing(TIFF* tif, const TagRow& row, va_list* ap);
int GetDataType(TIFF* tif, const TagRow& row, va_list* ap);

int DefaultFromRecord(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultTransferFunction(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultWhitePoint(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultInkSet(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultNumberOfInks(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultDotRange(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultYCbCrCoefficients(TIFF* tif, const TagRow& row, va_list* ap);
int DefaultRefBlackWhite(TIFF* tif, const TagRow& row, va_list* ap);

}  // namespace brennic::detail

#endif  // BRENNIC_CORE_TAG_TABLE_H_
