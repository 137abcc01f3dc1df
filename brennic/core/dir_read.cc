// The directory reader: raw entries of classic and BigTIFF directories, their
// conversion to the types the field descriptions ask for, the strip or tile
// layout and the repairs of defects that files in the wild carry.
#include "core/dir_read.h"

#include <cstring>

#include "core/field_registry.h"
#include "core/tag_table.h"

namespace brennic::detail {
namespace {

// Upper bound on the entry count that FetchDirectory accepts. It keeps the count well inside the
// int32 casts made for the allocations and the uint16 return value: 4096 BigTIFF entries of 20
// bytes are 81920 bytes.
constexpr uint64_t kMaxDirectoryEntries = 4096;

// These three swap only when IsSwapped says the file's byte order differs from the host's. Counts,
// tags and offsets go through them as soon as they are copied out, while entry data stays in file
// order until ElementAt picks it apart.
uint16_t Swap16If(TIFF* tif, uint16_t v) { return IsSwapped(tif) ? __builtin_bswap16(v) : v; }
uint32_t Swap32If(TIFF* tif, uint32_t v) { return IsSwapped(tif) ? __builtin_bswap32(v) : v; }
uint64_t Swap64If(TIFF* tif, uint64_t v) { return IsSwapped(tif) ? __builtin_bswap64(v) : v; }

// Accepts a null description or a description without a name, so the error paths can pass on the
// result of a field lookup without checking it first.
const char* NameOf(const TIFFFieldDesc* fip) {
  return fip != nullptr && fip->name != nullptr ? fip->name : "unknown tagname";
}

// Both tables are indexed by the numeric value of the status, so their rows must stay in the order
// of the TIFFEntryReadStatus values. With `recover` false the text is a plain error; with it true
// the text adds that the tag is ignored.
void ReportEntryError(TIFF* tif, TIFFEntryReadStatus status, const char* module, const char* name,
                      bool recover) {
  static const char* const kErrors[] = {
      nullptr,
      "Incorrect count for \"%s\"",
      "Incompatible type for \"%s\"",
      "IO error during reading of \"%s\"",
      "Incorrect value for \"%s\"",
      "Cannot handle different values per sample for \"%s\"",
      "Sanity check on size of \"%s\" value failed",
      "Out of memory reading of \"%s\"",
  };
  static const char* const kWarnings[] = {
      nullptr,
      "Incorrect count for \"%s\"; tag ignored",
      "Incompatible type for \"%s\"; tag ignored",
      "IO error during reading of \"%s\"; tag ignored",
      "Incorrect value for \"%s\"; tag ignored",
      "Cannot handle different values per sample for \"%s\"; tag ignored",
      "Sanity check on size of \"%s\" value failed; tag ignored",
      "Out of memory reading of \"%s\"; tag ignored",
  };
  // Row 0 of both tables is null and must not be used as a format, so a success status leaves
  // before any lookup.
  if (status == kEntryOk) return;
  if (!recover) {
    TIFFErrorExt(tif->clientData, module, kErrors[status], name);
  } else if (status == kEntryCount) {
    // A wrong count is reported as an error even though the tag is only skipped.
    TIFFErrorExt(tif->clientData, module, kWarnings[status], name);
  } else {
    TIFFWarningExt(tif->clientData, module, kWarnings[status], name);
  }
}

// Reads `n` bytes at `offset` from the mapping or through the procedures.
bool ReadAt(TIFF* tif, uint64_t offset, void* buf, uint64_t n) {
  if (tif->flags & HF_MAPPED) {
    uint64_t size = static_cast<uint64_t>(tif->mapSize);
    // The end is tested as a subtraction after the offset is known to be within the mapping, so a
    // huge offset plus n cannot wrap around. With a size of 100 and an offset of 90, reading 20
    // bytes fails because 20 > 10.
    if (offset > size || n > size - offset) return false;
    std::memcpy(buf, tif->mapBase + offset, n);
    return true;
  }
  // The unmapped path moves the file position and leaves it just after the bytes read. Neither
  // path reports an error; the callers choose the message.
  return SeekOk(tif, offset) && ReadExact(tif, buf, n);
}

// Upper end for data offsets: the length of the mapping when there is one, otherwise the size of
// the file. ReadEntryRaw, SetUpLayout and ChopSingleStrip compare values from the directory with
// it before they allocate.
uint64_t DataLimit(TIFF* tif) {
  return (tif->flags & HF_MAPPED) ? static_cast<uint64_t>(tif->mapSize) : FileSize(tif);
}

// The entry's raw data: count values of the type's disk width, unswapped, in a
// new heap array (null when the count or width is 0).
TIFFEntryReadStatus ReadEntryRaw(TIFF* tif, const TIFFEntryRecord& e, int target_width, void** out) {
  *out = nullptr;
  // A width of 0 stands for a type without a known size. It gives success with a null array, as an
  // empty value does, so callers have to test the pointer as well as the status.
  int width = TIFFDataWidth(e.type);
  if (e.count == 0 || width == 0) return kEntryOk;
  if (target_width < 1) target_width = 1;
  // _TIFFmalloc takes an int32, so both the raw size and the later converted size must fit in 31
  // bits. Checking the target width here covers ReadArray too: 300 million BYTE values pass as raw
  // bytes but are refused for an 8-byte target, whose limit is 268435455 elements.
  if (e.count > 0x7FFFFFFFull / static_cast<uint64_t>(width) ||
      e.count > 0x7FFFFFFFull / static_cast<uint64_t>(target_width))
    return kEntrySizeSanity;
  uint64_t bytes = e.count * static_cast<uint64_t>(width);
  // A value that fits in the entry's own value field is stored there, and a larger one is replaced
  // by its file offset. In a classic file two SHORTs (4 bytes) are inline, while three SHORTs (6
  // bytes) lie at an offset.
  const size_t inline_size = IsBig(tif) ? 8 : 4;
  uint64_t offset = 0;
  if (bytes > inline_size) {
    if (IsBig(tif)) {
      uint64_t v;
      std::memcpy(&v, e.value, 8);
      // Only the offset is swapped here. The value bytes must stay in file order, since how to
      // swap them depends on the element width that ElementAt works out from the type.
      offset = Swap64If(tif, v);
    } else {
      uint32_t v;
      std::memcpy(&v, e.value, 4);
      offset = Swap32If(tif, v);
    }
    // Data that cannot be in the file is not worth an allocation.
    uint64_t limit = DataLimit(tif);
    if (offset > limit || bytes > limit - offset) return kEntryIo;
  }
  void* data = _TIFFmalloc(static_cast<int32_t>(bytes));
  if (data == nullptr) return kEntryOutOfMemory;
  if (bytes <= inline_size) {
    std::memcpy(data, e.value, bytes);
  } else if (!ReadAt(tif, offset, data, bytes)) {
    // The output pointer was set to null at the start and is filled in only after a complete read,
    // so on failure the caller has nothing to free.
    _TIFFfree(data);
    return kEntryIo;
  }
  *out = data;
  return kEntryOk;
}

// The element types that Convert can write. TargetOfElement maps the element numbers of the
// argument kinds onto them.
enum class Target { kU8, kS8, kU16, kS16, kU32, kS32, kU64, kS64, kFloat, kDouble, kIfd8 };

// Bytes per converted element. The default covers the 64-bit integers, double and the directory
// offset, so a new narrower target needs its own case or the array sizes and the limit in
// ReadEntryRaw will be wrong.
int TargetWidth(Target t) {
  switch (t) {
    case Target::kU8:
    case Target::kS8: return 1;
    case Target::kU16:
    case Target::kS16: return 2;
    case Target::kU32:
    case Target::kS32:
    case Target::kFloat: return 4;
    default: return 8;
  }
}

// The types for which ElementAt fills the integer outputs. Text and undefined bytes count as
// unsigned bytes; rationals and floating types are left out because they fill only the real
// output.
bool IsIntegerType(int type) {
  switch (type) {
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_SBYTE:
    case TIFF_TYPE_UNDEFINED:
    case TIFF_TYPE_ASCII:
    case TIFF_TYPE_SHORT:
    case TIFF_TYPE_SSHORT:
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_SLONG:
    case TIFF_TYPE_IFD:
    case TIFF_TYPE_LONG8:
    case TIFF_TYPE_SLONG8:
    case TIFF_TYPE_IFD8: return true;
    default: return false;
  }
}

// Decides which integer output of ElementAt Convert trusts: the signed one for these types, the
// unsigned one for the other integer types.
bool IsSignedType(int type) {
  return type == TIFF_TYPE_SBYTE || type == TIFF_TYPE_SSHORT || type == TIFF_TYPE_SLONG || type == TIFF_TYPE_SLONG8;
}

// Element i of raw data of `type` (file byte order), as integer or real.
void ElementAt(TIFF* tif, const uint8_t* raw, int type, uint64_t i, int64_t* ival, uint64_t* uval, double* dval) {
  // The index is scaled by the disk width of the type, not by the target width. The bytes are then
  // taken with memcpy, which also works where the raw data is not aligned for the element.
  const uint8_t* p = raw + i * static_cast<uint64_t>(TIFFDataWidth(type));
  switch (type) {
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_UNDEFINED:
    // Unsigned types set both integer outputs, while a signed byte sets only the signed one.
    // Outputs that a type does not use are left alone, so the caller must initialise them, as
    // Convert does for each element.
    case TIFF_TYPE_ASCII: *uval = p[0]; *ival = p[0]; break;
    case TIFF_TYPE_SBYTE: *ival = static_cast<int8_t>(p[0]); break;
    case TIFF_TYPE_SHORT:
    case TIFF_TYPE_SSHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      // Swapping has to come before the sign is interpreted. The file bytes FF FE in a big-endian
      // file become 0xFFFE, which is 65534 as a SHORT and -2 as an SSHORT.
      v = Swap16If(tif, v);
      *uval = v;
      *ival = type == TIFF_TYPE_SSHORT ? static_cast<int16_t>(v) : static_cast<int64_t>(v);
      break;
    }
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_SLONG:
    case TIFF_TYPE_IFD: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      v = Swap32If(tif, v);
      *uval = v;
      *ival = type == TIFF_TYPE_SLONG ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
      break;
    }
    case TIFF_TYPE_LONG8:
    case TIFF_TYPE_SLONG8:
    case TIFF_TYPE_IFD8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      // An unsigned 64-bit value above INT64_MAX appears negative in the signed output, so range
      // checks on unsigned types have to use the unsigned one.
      v = Swap64If(tif, v);
      *uval = v;
      *ival = static_cast<int64_t>(v);
      break;
    }
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL: {
      uint32_t num, den;
      std::memcpy(&num, p, 4);
      std::memcpy(&den, p + 4, 4);
      // A rational is two separate 32-bit numbers, numerator first. Each half is swapped on its
      // own; swapping the eight bytes as one number would also exchange numerator and denominator.
      num = Swap32If(tif, num);
      den = Swap32If(tif, den);
      // A zero denominator gives 0.0 instead of an infinity or a NaN, and no error is raised for
      // it.
      if (den == 0) {
        *dval = 0.0;
      } else if (type == TIFF_TYPE_SRATIONAL) {
        *dval = static_cast<double>(static_cast<int32_t>(num)) / static_cast<double>(static_cast<int32_t>(den));
      } else {
        *dval = static_cast<double>(num) / static_cast<double>(den);
      }
      break;
    }
    case TIFF_TYPE_FLOAT: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      // The swap works on the bit pattern held in an integer, and the pattern is copied into the
      // float only afterwards. Converting the integer by a cast would change the value instead of
      // reinterpreting its bits.
      v = Swap32If(tif, v);
      float f;
      std::memcpy(&f, &v, 4);
      *dval = f;
      break;
    }
    case TIFF_TYPE_DOUBLE: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      v = Swap64If(tif, v);
      double d;
      std::memcpy(&d, &v, 8);
      *dval = d;
      break;
    }
    default: break;
  }
}

// Converts the raw array into `target` elements in `out`.
TIFFEntryReadStatus Convert(TIFF* tif, const uint8_t* raw, int type, uint64_t count, Target target, void* out) {
  // Integers may be widened to a real target, but a real source is refused for an integer target:
  // a RATIONAL read as kU32 gives kEntryType, while a SHORT read as kDouble is accepted.
  const bool real_target = target == Target::kFloat || target == Target::kDouble;
  const bool real_source = type == TIFF_TYPE_RATIONAL || type == TIFF_TYPE_SRATIONAL || type == TIFF_TYPE_FLOAT ||
                           type == TIFF_TYPE_DOUBLE;
  // Directory offsets have their own list of source types, so signed types and bytes, which would
  // pass as kU64, are refused here.
  if (target == Target::kIfd8) {
    if (type != TIFF_TYPE_LONG && type != TIFF_TYPE_IFD && type != TIFF_TYPE_LONG8 && type != TIFF_TYPE_IFD8 &&
        type != TIFF_TYPE_SHORT)
      return kEntryType;
  } else if (real_source ? !real_target : !IsIntegerType(type)) {
    return kEntryType;
  }
  const bool is_signed = IsSignedType(type);
  for (uint64_t i = 0; i < count; ++i) {
    int64_t iv = 0;
    uint64_t uv = 0;
    double dv = 0;
    ElementAt(tif, raw, type, i, &iv, &uv, &dv);
    // Integer sources get their real value here, from the output that matches their signedness, so
    // the two real targets below can use `dv` whatever the source type was.
    if (!real_source) dv = is_signed ? static_cast<double>(iv) : static_cast<double>(uv);
    // Both checks look at the signed value only for signed sources. An SSHORT of -1 fails for kU16
    // because it is negative, and a SHORT of 200 fails for kS8 because 200 > 127. One element out
    // of range fails the whole array.
    auto check_unsigned = [&](uint64_t max) { return is_signed ? (iv >= 0 && static_cast<uint64_t>(iv) <= max) : uv <= max; };
    auto check_signed = [&](int64_t min, int64_t max) {
      return is_signed ? (iv >= min && iv <= max) : uv <= static_cast<uint64_t>(max);
    };
    switch (target) {
      case Target::kU8:
        if (!check_unsigned(0xFF)) return kEntryRange;
        static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(is_signed ? iv : static_cast<int64_t>(uv));
        break;
      case Target::kS8:
        if (!check_signed(-128, 127)) return kEntryRange;
        static_cast<int8_t*>(out)[i] = static_cast<int8_t>(is_signed ? iv : static_cast<int64_t>(uv));
        break;
      case Target::kU16:
        if (!check_unsigned(0xFFFF)) return kEntryRange;
        static_cast<uint16_t*>(out)[i] = static_cast<uint16_t>(is_signed ? iv : static_cast<int64_t>(uv));
        break;
      case Target::kS16:
        if (!check_signed(-32768, 32767)) return kEntryRange;
        static_cast<int16_t*>(out)[i] = static_cast<int16_t>(is_signed ? iv : static_cast<int64_t>(uv));
        break;
      case Target::kU32:
        if (!check_unsigned(0xFFFFFFFFull)) return kEntryRange;
        static_cast<uint32_t*>(out)[i] = static_cast<uint32_t>(is_signed ? iv : static_cast<int64_t>(uv));
        break;
      case Target::kS32:
        if (!check_signed(INT32_MIN, INT32_MAX)) return kEntryRange;
        static_cast<int32_t*>(out)[i] = static_cast<int32_t>(is_signed ? iv : static_cast<int64_t>(uv));
        break;
      case Target::kU64:
      case Target::kIfd8:
        // No upper check is needed for 64 bits: a non-negative signed value always fits, and so
        // does any unsigned one.
        if (is_signed && iv < 0) return kEntryRange;
        static_cast<uint64_t*>(out)[i] = is_signed ? static_cast<uint64_t>(iv) : uv;
        break;
      case Target::kS64:
        // The one case that can fail for kS64 is an unsigned 64-bit value above INT64_MAX; signed
        // sources fit as they are.
        if (!is_signed && uv > static_cast<uint64_t>(INT64_MAX)) return kEntryRange;
        static_cast<int64_t*>(out)[i] = is_signed ? iv : static_cast<int64_t>(uv);
        break;
      case Target::kFloat: static_cast<float*>(out)[i] = NarrowToFloat(dv); break;
      case Target::kDouble: static_cast<double*>(out)[i] = dv; break;
    }
  }
  return kEntryOk;
}

// The entry as an array of `target` elements; *out is null for a count of 0.
TIFFEntryReadStatus ReadArray(TIFF* tif, const TIFFEntryRecord& e, Target target, void** out) {
  *out = nullptr;
  void* raw = nullptr;
  TIFFEntryReadStatus s = ReadEntryRaw(tif, e, TargetWidth(target), &raw);
  // A null raw array with a success status means a count of 0 or a type of unknown width. Both are
  // handed on unchanged, with the output still null.
  if (s != kEntryOk || raw == nullptr) return s;
  // The product fits in an int32 because ReadEntryRaw has already been given this target width and
  // has refused larger counts.
  void* converted = _TIFFmalloc(static_cast<int32_t>(e.count * static_cast<uint64_t>(TargetWidth(target))));
  if (converted == nullptr) {
    _TIFFfree(raw);
    return kEntryOutOfMemory;
  }
  s = Convert(tif, static_cast<const uint8_t*>(raw), e.type, e.count, target, converted);
  _TIFFfree(raw);
  // Convert may have written part of the array before it met a bad value, so the array is dropped
  // whole and the caller sees only the status. On success the caller owns the array and frees it
  // with _TIFFfree.
  if (s != kEntryOk) {
    _TIFFfree(converted);
    return s;
  }
  *out = converted;
  return kEntryOk;
}

// T must have the width of the target, since the element is copied bytewise with sizeof(T). The
// value is written only on success.
template <typename T>
TIFFEntryReadStatus ReadOne(TIFF* tif, const TIFFEntryRecord& e, Target target, T* value) {
  if (e.count != 1) return kEntryCount;
  void* arr = nullptr;
  TIFFEntryReadStatus s = ReadArray(tif, e, target, &arr);
  if (s != kEntryOk) return s;
  // With a count of 1 the array can be null only when the type has no known width, hence a type
  // error and not a count error.
  if (arr == nullptr) return kEntryType;
  std::memcpy(value, arr, sizeof(T));
  _TIFFfree(arr);
  return kEntryOk;
}

// A uint16 value given once or once per sample (all equal).
TIFFEntryReadStatus ReadShortPerSample(TIFF* tif, const TIFFEntryRecord& e, uint16_t* value) {
  if (e.count == 1) return ReadOne(tif, e, Target::kU16, value);
  // Fewer values than samples is an error, while extra values are accepted and not looked at. With
  // three samples, {8,8,8,9} gives 8 and {8,8,9} gives kEntryPerSample.
  if (e.count < tif->dir.samplesPerPixel) return kEntryCount;
  void* arr = nullptr;
  TIFFEntryRecord trimmed = e;
  TIFFEntryReadStatus s = ReadArray(tif, trimmed, Target::kU16, &arr);
  if (s != kEntryOk) return s;
  if (arr == nullptr) return kEntryCount;
  const auto* v = static_cast<const uint16_t*>(arr);
  const uint16_t spp = tif->dir.samplesPerPixel;
  for (uint16_t i = 1; i < spp; ++i) {
    if (v[i] != v[0]) {
      _TIFFfree(arr);
      return kEntryPerSample;
    }
  }
  *value = v[0];
  _TIFFfree(arr);
  return kEntryOk;
}

// The index is the distance of an argument kind from ArgFixed, ArgCount16 or ArgCount32, so the
// order here must match the order of the kinds within each of those groups. Valid numbers are 0 to
// 11: 0 is text, read as bytes, and 2, 4, 6 and 8 are the signed integers.
Target TargetOfElement(int element) {
  static const Target kTargets[] = {Target::kU8,  Target::kU8,  Target::kS8,  Target::kU16,
                                    Target::kS16, Target::kU32, Target::kS32, Target::kU64,
                                    Target::kS64, Target::kFloat, Target::kDouble, Target::kIfd8};
  return kTargets[element];
}

const char kFetchModule[] = "TIFFFetchNormalTag";

// A text entry, terminated where the file did not terminate it.
TIFFEntryReadStatus FetchText(TIFF* tif, const TIFFEntryRecord& e, const TIFFFieldDesc* fip, int* result) {
  // Text is accepted from the one-byte types only, so the entry's count is also its length in
  // bytes.
  if (e.type != TIFF_TYPE_ASCII && e.type != TIFF_TYPE_BYTE && e.type != TIFF_TYPE_UNDEFINED &&
      e.type != TIFF_TYPE_SBYTE)
    return kEntryType;
  void* raw = nullptr;
  TIFFEntryReadStatus s = ReadEntryRaw(tif, e, 1, &raw);
  if (s != kEntryOk) return s;
  const uint64_t n = e.count;
  // The extra byte leaves room for a terminator after the last byte from the file.
  char* text = static_cast<char*>(_TIFFmalloc(static_cast<int32_t>(n + 1)));
  if (text == nullptr) {
    _TIFFfree(raw);
    return kEntryOutOfMemory;
  }
  if (n > 0) std::memcpy(text, raw, n);
  _TIFFfree(raw);
  if (n == 0 || text[n - 1] != '\0') {
    // A null byte somewhere before the end suppresses this warning, because the later check
    // reports that case. "AB\0C" has length 4 and no final null: it gets no warning here, is
    // terminated at index 4, and then warns since 2 + 1 < 4. An empty value does warn here and
    // becomes an empty string.
    void* nul = n > 0 ? std::memchr(text, 0, n) : nullptr;
    if (nul == nullptr)
      TIFFWarningExt(tif->clientData, kFetchModule, "ASCII value for tag \"%s\" does not end in null byte",
                     fip->name);
    text[n] = '\0';
  }
  if (std::strlen(text) + 1 < n)
    TIFFWarningExt(tif->clientData, kFetchModule,
                   "ASCII value for tag \"%s\" contains null byte in value; value incorrectly truncated "
                   "during reading due to implementation limitations",
                   fip->name);
  *result = TIFFSetField(tif, e.tag, text);
  // The text is freed as soon as TIFFSetField returns, so the field must not keep this pointer.
  // The array fetchers below work under the same condition.
  _TIFFfree(text);
  return kEntryOk;
}

// One value converted to T and set in its promoted argument form A.
template <typename T, typename A = T>
TIFFEntryReadStatus FetchOne(TIFF* tif, const TIFFEntryRecord& e, Target target, int* result) {
  T v;
  TIFFEntryReadStatus s = ReadOne(tif, e, target, &v);
  // TIFFSetField takes variable arguments, where small integers travel as int and float as double.
  // A has to name that promoted type; this is why the 8-bit and 16-bit kinds pass int and ArgFloat
  // is read as a double.
  if (s == kEntryOk) *result = TIFFSetField(tif, e.tag, static_cast<A>(v));
  return s;
}

// Reads elements 0 and 1 without looking at the count, so the caller must have made sure that it
// is 2, as FetchNormalTag does.
TIFFEntryReadStatus FetchPair(TIFF* tif, const TIFFEntryRecord& e, int* result) {
  void* arr = nullptr;
  TIFFEntryReadStatus s = ReadArray(tif, e, Target::kU16, &arr);
  if (s == kEntryOk && arr != nullptr) {
    const auto* v = static_cast<const uint16_t*>(arr);
    *result = TIFFSetField(tif, e.tag, static_cast<int>(v[0]), static_cast<int>(v[1]));
  }
  _TIFFfree(arr);
  return s;
}

// Passes the array without a count, so the receiver relies on the number of values in the field's
// description. FetchNormalTag has to compare the entry's count with it first.
TIFFEntryReadStatus FetchFixedArray(TIFF* tif, const TIFFEntryRecord& e, int element, int* result) {
  void* arr = nullptr;
  TIFFEntryReadStatus s = ReadArray(tif, e, TargetOfElement(element), &arr);
  if (s == kEntryOk && arr != nullptr) *result = TIFFSetField(tif, e.tag, arr);
  _TIFFfree(arr);
  return s;
}

// An array passed with its count, 16 or 32 bits wide; text elements are the
// raw bytes.
TIFFEntryReadStatus FetchCountedArray(TIFF* tif, const TIFFEntryRecord& e, int element, bool wide, int* result) {
  void* arr = nullptr;
  TIFFEntryReadStatus s =
      element == 0 ? ReadEntryRaw(tif, e, 1, &arr) : ReadArray(tif, e, TargetOfElement(element), &arr);
  if (s == kEntryOk) {
    // The count goes through the variable arguments as an int for the 16-bit kinds and as a uint32
    // for the 32-bit kinds, and the form must match what TIFFSetField takes out. An empty value is
    // still set, with a null array, for the 16-bit kinds but gives result 0 for the 32-bit ones.
    if (!wide) {
      *result = TIFFSetField(tif, e.tag, static_cast<int>(e.count), arr);
    } else if (arr == nullptr) {
      *result = 0;  // nothing to keep for an empty value
    } else {
      *result = TIFFSetField(tif, e.tag, static_cast<uint32_t>(e.count), arr);
    }
  }
  _TIFFfree(arr);
  return s;
}

// Converts one entry to what its description's argument kind asks for and
// sets it. Failures are errors, or warnings with `recover`; either gives 0.
int FetchNormalTag(TIFF* tif, const TIFFEntryRecord& e, bool recover) {
  const TIFFFieldDesc* fip = FindFirstFieldByTag(tif, e.tag);
  // This failure is reported as an error whatever `recover` says. The directory readers register
  // unknown tags beforehand, so they do not normally get here with one.
  if (fip == nullptr) {
    TIFFErrorExt(tif->clientData, kFetchModule, "No definition found for tag %d", e.tag);
    return 0;
  }
  TIFFEntryReadStatus s = kEntryOk;
  // The result starts as 1, so an entry for which nothing is set and no error is found counts as
  // handled.
  int result = 1;
  const TIFFArgKind kind = fip->setArgKind;
  switch (kind) {
    case ArgAscii: s = FetchText(tif, e, fip, &result); break;
    case ArgUInt8: s = FetchOne<uint8_t, int>(tif, e, Target::kU8, &result); break;
    case ArgUInt16: s = FetchOne<uint16_t, int>(tif, e, Target::kU16, &result); break;
    case ArgUInt32: s = FetchOne<uint32_t>(tif, e, Target::kU32, &result); break;
    case ArgUInt64: s = FetchOne<uint64_t>(tif, e, Target::kU64, &result); break;
    case ArgFloat:
    case ArgDouble: s = FetchOne<double>(tif, e, Target::kDouble, &result); break;
    case ArgIfd8: s = FetchOne<uint64_t>(tif, e, Target::kIfd8, &result); break;
    case ArgUInt16Pair:
      // A pair with another count gives 0 without a message, whereas the fixed arrays below skip a
      // wrong count silently and still give 1. Callers that stop on 0 therefore treat the two
      // differently.
      if (e.count != 2) return 0;
      s = FetchPair(tif, e, &result);
      break;
    case ArgFixedUInt8:
    case ArgFixedUInt16:
    case ArgFixedUInt32:
    case ArgFixedFloat:
    case ArgFixedDouble:
      // A description without a positive fixed count, or an entry whose count differs from it,
      // leaves the field unset. The array is passed without its length, so a shorter one must not
      // get through.
      if (fip->readCount <= 0 || e.count != static_cast<uint64_t>(fip->readCount)) return 1;
      s = FetchFixedArray(tif, e, kind - ArgFixed, &result);
      break;
    default:
      // The counted kinds form consecutive ranges, and subtracting the start of the range gives
      // the element number for TargetOfElement. The signed integer elements with a 16-bit count
      // are skipped and count as handled.
      if (kind >= ArgCount16 && kind < ArgCount32) {
        const int element = kind - ArgCount16;
        if (element == 2 || element == 4 || element == 6 || element == 8) return 1;  // signed kinds
        // The count has to fit the 16-bit argument: 65535 values are passed on, 65536 are reported
        // as a wrong count.
        s = e.count > 0xFFFF ? kEntryCount : FetchCountedArray(tif, e, element, false, &result);
      } else if (kind >= ArgCount32 && kind < ArgOther) {
        s = FetchCountedArray(tif, e, kind - ArgCount32, true, &result);
      }
      break;
  }
  if (s != kEntryOk) {
    ReportEntryError(tif, s, kFetchModule, NameOf(fip), recover);
    return 0;
  }
  return result;
}

// Reads the raw entries of the directory at `offset`.
uint16_t FetchDirectory(TIFF* tif, uint64_t offset, TIFFEntryRecord** entries, uint64_t* next) {
  static const char kModule[] = "TIFFFetchDirectory";
  // The position is recorded before anything is read, so it names this directory even when the
  // fetch fails. Failure shows in `entries` staying null, not in the returned count, which may be
  // 0 for a directory that was read.
  tif->currentDirOffset = offset;
  tif->writtenDirEnd = 0;
  *entries = nullptr;
  if (next != nullptr) *next = 0;
  const bool big = IsBig(tif);
  // A directory is a count, that many entries and the link to the next directory. Classic files
  // use 2, 12 and 4 bytes for these and BigTIFF uses 8, 20 and 8, so a classic directory of 10
  // entries has its link at offset + 122.
  const uint64_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12, link_size = big ? 8 : 4;
  uint64_t count;
  uint8_t buf[8];
  const bool mapped = (tif->flags & HF_MAPPED) != 0;
  if (!mapped) {
    // Without a mapping this is the one seek. The count, the entries and the link are then read
    // one after the other from the file position, so no other read may come between them.
    if (!SeekOk(tif, offset)) {
      TIFFErrorExt(tif->clientData, kModule, "%s: Seek error accessing TIFF directory", tif->fileName);
      return 0;
    }
    if (!ReadExact(tif, buf, count_size)) {
      TIFFErrorExt(tif->clientData, kModule, "%s: Can not read TIFF directory count", tif->fileName);
      return 0;
    }
  } else if (!ReadAt(tif, offset, buf, count_size)) {
    TIFFErrorExt(tif->clientData, kModule, "Can not read TIFF directory count");
    return 0;
  }
  if (big) {
    uint64_t v;
    std::memcpy(&v, buf, 8);
    count = Swap64If(tif, v);
  } else {
    uint16_t v;
    std::memcpy(&v, buf, 2);
    count = Swap16If(tif, v);
  }
  // The limit applies before the array is allocated, so a wrong offset that lands on arbitrary
  // bytes does not turn into a large request.
  if (count > kMaxDirectoryEntries) {
    TIFFErrorExt(tif->clientData, kModule,
                 "Sanity check on directory count failed, this is probably not a valid IFD offset");
    return 0;
  }
  // An empty directory is refused only for mapped files. An unmapped one goes on and gives a count
  // of 0 with a non-null array.
  if (mapped && count == 0) {
    TIFFErrorExt(tif->clientData, kModule,
                 "Sanity check on directory count failed, zero tag directories not supported");
    return 0;
  }
  uint8_t* raw = nullptr;
  if (count > 0) {
    raw = static_cast<uint8_t*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(count),
                                                  static_cast<int32_t>(entry_size), "to read TIFF directory"));
    if (raw == nullptr) return 0;
    bool ok = mapped ? ReadAt(tif, offset + count_size, raw, count * entry_size)
                     : ReadExact(tif, raw, count * entry_size);
    if (!ok) {
      if (mapped) {
        TIFFErrorExt(tif->clientData, kModule, "Can not read TIFF directory");
      } else {
        TIFFErrorExt(tif->clientData, kModule, "%.100s: Can not read TIFF directory", tif->fileName);
      }
      _TIFFfree(raw);
      return 0;
    }
  }
  if (next != nullptr) {
    uint8_t link[8] = {};
    bool ok = mapped ? ReadAt(tif, offset + count_size + count * entry_size, link, link_size)
                     : ReadExact(tif, link, link_size);
    // A link that cannot be read is not an error: `next` stays 0, which ends the chain after this
    // directory, and the entries are still returned.
    if (ok) {
      if (big) {
        uint64_t v;
        std::memcpy(&v, link, 8);
        *next = Swap64If(tif, v);
      } else {
        uint32_t v;
        std::memcpy(&v, link, 4);
        *next = Swap32If(tif, v);
      }
    }
  }
  // At least one slot is allocated even for an empty directory, because callers take a null array
  // as the sign of failure. The caller frees the array.
  auto* out = static_cast<TIFFEntryRecord*>(
      TIFFCheckedMalloc(tif, static_cast<int32_t>(count > 0 ? count : 1), sizeof(TIFFEntryRecord),
                        "to read TIFF directory"));
  if (out == nullptr) {
    _TIFFfree(raw);
    return 0;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = raw + i * entry_size;
    TIFFEntryRecord& r = out[i];
    uint16_t v16;
    std::memcpy(&v16, p, 2);
    r.tag = Swap16If(tif, v16);
    std::memcpy(&v16, p + 2, 2);
    r.type = Swap16If(tif, v16);
    // A classic entry fills only four of the value bytes. Clearing them first gives the rest a
    // defined content.
    std::memset(r.value, 0, sizeof(r.value));
    if (big) {
      uint64_t c;
      std::memcpy(&c, p + 4, 8);
      r.count = Swap64If(tif, c);
      // The value bytes are kept in file order. Whether they are data or an offset depends on type
      // and count, and ReadEntryRaw decides that later. They start at byte 12 of a BigTIFF entry
      // and at byte 8 of a classic one, because the count before them is 8 or 4 bytes wide.
      std::memcpy(r.value, p + 12, 8);
    } else {
      uint32_t c;
      std::memcpy(&c, p + 4, 4);
      r.count = Swap32If(tif, c);
      std::memcpy(r.value, p + 8, 4);
    }
  }
  _TIFFfree(raw);
  *entries = out;
  // A directory with no entries reads as count 0 without failing; callers get
  // a non-null array either way, so report at least "one" slot via the count.
  return static_cast<uint16_t>(count);
}

// Only warns, once per directory. Equal neighbours count as unsorted too. The lookups here search
// linearly, so reading goes on whatever the order is.
void CheckOrder(TIFF* tif, const TIFFEntryRecord* e, uint16_t n) {
  for (uint16_t i = 1; i < n; ++i) {
    if (e[i].tag <= e[i - 1].tag) {
      TIFFWarningExt(tif->clientData, "TIFFReadDirectoryCheckOrder",
                     "Invalid TIFF directory; tags are not sorted in ascending order");
      return;
    }
  }
}

// Must not be asked for tag 0, which marks entries already used or dropped. The result points into
// the array, so setting its tag to 0 takes that entry out of the later passes.
TIFFEntryRecord* FindEntry(TIFFEntryRecord* e, uint16_t n, uint16_t tag) {
  for (uint16_t i = 0; i < n; ++i)
    if (e[i].tag == tag) return &e[i];
  return nullptr;
}

// Gives an unknown tag a description made from its type in the entry, so it can be fetched like a
// known one. False means that no description could be added and the entry has to be skipped.
bool RegisterAnonymous(TIFF* tif, const TIFFEntryRecord& e, const char* module) {
  TIFFWarningExt(tif->clientData, module, "Unknown field with tag %d (0x%x) encountered", e.tag, e.tag);
  TIFFFieldDesc* f = TIFFCreateAnonField(tif, e.tag, e.type);
  if (f == nullptr || !_TIFFMergeFields(tif, f, 1)) {
    // A description that was not merged still belongs to this function, and its name is a separate
    // allocation that has to be freed first. After a successful merge neither may be freed here.
    if (f != nullptr) {
      _TIFFfree(f->name);
      _TIFFfree(f);
    }
    TIFFWarningExt(tif->clientData, module, "Registering anonymous field with tag %d (0x%x) failed", e.tag, e.tag);
    return false;
  }
  return true;
}

// Leaves *array with exactly n elements, as the strip and tile code indexes it by strip number. On
// failure the old array stays in place, since it is freed only once the new one is complete.
bool FetchStripThing(TIFF* tif, const TIFFEntryRecord& e, uint32_t n, uint64_t** array) {
  static const char kModule[] = "TIFFFetchStripThing";
  void* data = nullptr;
  TIFFEntryReadStatus s = ReadArray(tif, e, Target::kU64, &data);
  if (s != kEntryOk) {
    const TIFFFieldDesc* fip = FindFirstFieldByTag(tif, e.tag);
    ReportEntryError(tif, s, kModule, NameOf(fip), false);
    return false;
  }
  // A short array is padded with zeros and a long one is cut. With 3 values for 5 strips, the last
  // two become 0; with 7 values, the last two are dropped. An empty value gives zeros throughout.
  if (e.count != n || data == nullptr) {
    auto* resized = static_cast<uint64_t*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(n), sizeof(uint64_t),
                                                             "for strip array"));
    if (resized == nullptr) {
      _TIFFfree(data);
      return false;
    }
    uint64_t keep = e.count < n ? e.count : n;
    if (data == nullptr) keep = 0;
    if (keep > 0) std::memcpy(resized, data, keep * sizeof(uint64_t));
    for (uint64_t i = keep; i < n; ++i) resized[i] = 0;
    _TIFFfree(data);
    data = resized;
  }
  _TIFFfree(*array);
  *array = static_cast<uint64_t*>(data);
  return true;
}

// Replaces the byte counts with values worked out from the layout or from the file size. Returns 1
// on success and -1 on failure. It needs the strip count to be set, and for compressed data also
// the raw entries, whose types and counts are still intact when their tags have been set to 0.
int EstimateStripByteCounts(TIFF* tif, const TIFFEntryRecord* entries, uint16_t n) {
  static const char kModule[] = "EstimateStripByteCounts";
  TIFFDirValues& d = tif->dir;
  auto* counts = static_cast<uint64_t*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(d.stripCount),
                                                          sizeof(uint64_t), "for \"StripByteCounts\" array"));
  if (counts == nullptr) return -1;
  _TIFFfree(d.stripByteCounts);
  d.stripByteCounts = counts;
  if (d.compression == TIFF_COMPRESSION_NONE) {
    uint64_t each;
    if (tif->flags & HF_TILED) {
      each = TIFFTileSize64(tif);
    } else {
      uint32_t rows = d.stripsPerImage == 0 ? 0 : d.imageLength / d.stripsPerImage;
      // Uncompressed strips have a size that follows from the layout. For 100 rows in 10 strips
      // with scanlines of 300 bytes, each strip gets 10 * 300 = 3000 bytes.
      each = static_cast<uint64_t>(rows) * TIFFScanlineSize64(tif);
    }
    for (uint32_t i = 0; i < d.stripCount; ++i) counts[i] = each;
  } else {
    const bool big = IsBig(tif);
    // The fixed part is the file header plus the directory's own count, entries and link. For
    // classic files 8 + 2 + 4 gives the 14, and for BigTIFF 16 + 8 + 8 gives the 32. Entry data
    // stored outside the directory is added below.
    uint64_t used = big ? 32 + 20ull * n : 14 + 12ull * n;
    for (uint16_t i = 0; i < n; ++i) {
      int width = TIFFDataWidth(entries[i].type);
      if (width == 0) {
        TIFFErrorExt(tif->clientData, kModule, "Cannot determine size of unknown tag type %d", entries[i].type);
        return -1;
      }
      uint64_t bytes = entries[i].count * static_cast<uint64_t>(width);
      if (bytes > (big ? 8u : 4u)) used += bytes;
    }
    uint64_t file_size = FileSize(tif);
    // The size of compressed strips cannot be computed, so each strip gets all the space not taken
    // by the header and directory, shared between the planes. A classic file of 10134 bytes with
    // 10 inline entries leaves 10134 - 134 = 10000 bytes, or 3333 per plane with three planes.
    uint64_t space = file_size > used ? file_size - used : 0;
    if (d.planarConfig == TIFF_PLANAR_SEPARATE && d.samplesPerPixel > 0) space /= d.samplesPerPixel;
    for (uint32_t i = 0; i < d.stripCount; ++i) counts[i] = space;
    uint32_t last = d.stripCount - 1;
    // The last strip is cut at the end of the file. With an offset of 9000 and an estimate of
    // 10000 in a file of 10134 bytes, it becomes 1134; a strip that starts beyond the end gets 0.
    if (d.stripOffsets != nullptr && d.stripCount > 0 && d.stripOffsets[last] + counts[last] > file_size)
      counts[last] = file_size > d.stripOffsets[last] ? file_size - d.stripOffsets[last] : 0;
  }
  SetFieldBit(tif, FIELD_BIT_STRIP_BYTE_COUNTS);
  // Without a RowsPerStrip field the image is taken as one strip per plane that holds all its
  // rows.
  if (!FieldSet(tif, FIELD_BIT_ROWS_PER_STRIP)) d.rowsPerStrip = d.imageLength;
  return 1;
}

// Divides one uncompressed strip into pieces of at most about 8 KB, so that a reader need not load
// the whole image at once. Nothing in the file changes, only the arrays and the layout fields. It
// needs both strip arrays to be present, and each early return leaves the single strip as it was.
void ChopSingleStrip(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  uint64_t byte_count = d.stripByteCounts[0];
  uint64_t offset = d.stripOffsets[0];
  // The smallest unit that can be split off. Subsampled YCbCr stores several rows together in one
  // block, so a piece has to hold whole blocks; otherwise single rows will do.
  uint32_t rows_per_block = 1;
  if (d.photometric == TIFF_PHOTOMETRIC_YCBCR && !(tif->flags & HF_UPSAMPLED))
    rows_per_block = d.ycbcrSubsampling[1];
  uint64_t block_bytes = TIFFVStripSize64(tif, rows_per_block);
  uint64_t strip_bytes;
  uint32_t rows_per_strip;
  // A block larger than 8192 bytes becomes a strip of its own. Smaller ones are gathered:
  // scanlines of 3000 bytes give 8192 / 3000 = 2 blocks, so 2 rows and 6000 bytes per strip.
  if (block_bytes > 8192) {
    strip_bytes = block_bytes;
    rows_per_strip = rows_per_block;
  } else if (block_bytes > 0) {
    uint64_t blocks = 8192 / block_bytes;
    rows_per_strip = static_cast<uint32_t>(blocks * rows_per_block);
    strip_bytes = blocks * block_bytes;
  } else {
    return;
  }
  // When a piece would hold as many rows as the strip already has, splitting gains nothing.
  if (rows_per_strip == 0 || rows_per_strip >= d.rowsPerStrip) return;
  // Only a strip that lies in the file is worth splitting: a byte count from
  // a damaged directory could otherwise ask for arrays of gigabytes.
  const uint64_t limit = DataLimit(tif);
  if (offset > limit || byte_count > limit - offset) return;
  uint64_t strips = HowMany64(byte_count, strip_bytes);
  if (strips == 0 || strips > 0xFFFFFFFFull) return;
  // Never more strips than the rows can fill: bytes past the last row are
  // not image data, however large the byte count says the strip is.
  const uint64_t row_strips = HowMany64(d.imageLength, rows_per_strip);
  if (strips > row_strips) strips = row_strips;
  if (strips == 0 || strips > 0x7FFFFFFFull / sizeof(uint64_t)) return;
  auto* counts = static_cast<uint64_t*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(strips), sizeof(uint64_t),
                                                          "for chopped \"StripByteCounts\" array"));
  auto* offsets = static_cast<uint64_t*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(strips), sizeof(uint64_t),
                                                           "for chopped \"StripOffsets\" array"));
  // Both arrays must exist before the directory is touched, so a failed allocation keeps the old
  // strip usable.
  if (counts == nullptr || offsets == nullptr) {
    _TIFFfree(counts);
    _TIFFfree(offsets);
    return;
  }
  uint64_t left = byte_count;
  for (uint64_t i = 0; i < strips; ++i) {
    offsets[i] = offset + i * strip_bytes;
    // The last piece takes what is left. A strip of 15000 bytes at offset 8, cut into pieces of
    // 6000, gives offsets 8, 6008 and 12008 with counts 6000, 6000 and 3000.
    counts[i] = left < strip_bytes ? left : strip_bytes;
    left -= counts[i];
  }
  d.stripCount = d.stripsPerImage = static_cast<uint32_t>(strips);
  // The rows per strip must change together with the strip count; otherwise row numbers would lead
  // to the wrong strip. The old arrays are released only after both values were read from them.
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, rows_per_strip);
  _TIFFfree(d.stripByteCounts);
  _TIFFfree(d.stripOffsets);
  d.stripByteCounts = counts;
  d.stripOffsets = offsets;
  d.byteCountsSorted = 1;
}

// Reads a ColorMap or TransferFunction entry; false only when the tag is skipped.
void FetchCurves(TIFF* tif, const TIFFEntryRecord& e) {
  static const char kModule[] = "TIFFReadDirectory";
  const TIFFFieldDesc* fip = FindFirstFieldByTag(tif, e.tag);
  TIFFDirValues& d = tif->dir;
  // The number of table entries is a power of two of the sample depth. From 24 bits on the table
  // is refused outright, as its size would run to tens of millions of entries.
  if (d.bitsPerSample >= 24) {
    ReportEntryError(tif, kEntryCount, kModule, NameOf(fip), true);
    return;
  }
  const uint64_t n = 1ull << d.bitsPerSample;
  // A colour map needs three tables in a row, while a transfer function may have one table shared
  // by all the channels. At 8 bits n is 256: a ColorMap must have 768 values, a TransferFunction
  // either 256 or 768.
  uint64_t expected = (e.tag == TIFF_TAG_COLOR_MAP || e.count != n) ? 3 * n : n;
  if (e.count != expected) {
    ReportEntryError(tif, kEntryCount, kModule, NameOf(fip), true);
    return;
  }
  void* arr = nullptr;
  TIFFEntryReadStatus s = ReadArray(tif, e, Target::kU16, &arr);
  if (s != kEntryOk || arr == nullptr) {
    ReportEntryError(tif, s == kEntryOk ? kEntryCount : s, kModule, NameOf(fip), true);
    _TIFFfree(arr);
    return;
  }
  auto* v = static_cast<uint16_t*>(arr);
  uint16_t* r = v;
  // With a single table the three pointers are the same; otherwise the tables follow one another
  // in the array. They point into `arr`, which is freed right after the call.
  uint16_t* g = expected == n ? v : v + n;
  uint16_t* b = expected == n ? v : v + 2 * n;
  TIFFSetField(tif, e.tag, r, g, b);
  _TIFFfree(arr);
}

// ---- The steps of TIFFReadDirectory ----

const char kReadModule[] = "TIFFReadDirectory";

// The first occurrence of a tag wins: later ones are marked ignored.
void DropRepeatedTags(TIFFEntryRecord* entries, uint16_t n) {
  // Tag 0 means "ignore this entry" in this and all later steps. The order matters: for the tags
  // 256, 257, 256 the third entry is cleared and the first one counts.
  for (uint16_t i = 0; i < n; ++i) {
    if (entries[i].tag == 0) continue;
    for (uint16_t j = static_cast<uint16_t>(i + 1); j < n; ++j)
      if (entries[j].tag == entries[i].tag) entries[j].tag = 0;
  }
}

// The missing-field error of a required row; false.
bool MissingRequired(TIFF* tif, const TagRow& row) {
  TIFFErrorExt(tif->clientData, "MissingRequired", "TIFF directory is missing required \"%s\" field",
               row.requiredAs != nullptr ? row.requiredAs : row.name);
  return false;
}

// The row that carries a requirement; for the data offsets the one of the
// image's kind (tiles or strips).
const TagRow& RequiredRow(Required which, bool tiled) {
  // The tag table must have a matching row for every requirement asked for, since the end of the
  // loop is declared unreachable. Removing such a row from the table makes the behaviour undefined
  // instead of giving an error.
  for (const TagRow& row : TiffTagRows()) {
    if (row.required != which) continue;
    if (which == Required::kForData && (row.write == Write::kTileArray) != tiled) continue;
    return row;
  }
  __builtin_unreachable();
}

// SamplesPerPixel sizes every per-sample value and Compression selects the
// codec whose tags the rest may use: both are read before anything else.
bool ReadFirstFields(TIFF* tif, TIFFEntryRecord* entries, uint16_t n) {
  // An entry that has been read gets tag 0, so the later passes do not set it again. A failure
  // here ends the reading of the directory, because the layout depends on both values.
  if (TIFFEntryRecord* e = FindEntry(entries, n, TIFF_TAG_SAMPLES_PER_PIXEL)) {
    if (!FetchNormalTag(tif, *e, false)) return false;
    e->tag = 0;
  }
  TIFFEntryRecord* e = FindEntry(entries, n, TIFF_TAG_COMPRESSION);
  // A directory without a Compression field is read as uncompressed. The field is set explicitly
  // in that case too, so the codec is chosen on either path.
  if (e == nullptr) return TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE) != 0;
  uint16_t value = 0;
  TIFFEntryReadStatus s = ReadShortPerSample(tif, *e, &value);
  if (s != kEntryOk) {
    ReportEntryError(tif, s, kReadModule, TagRowOf(TIFF_TAG_COMPRESSION).name, false);
    return false;
  }
  if (!TIFFSetField(tif, TIFF_TAG_COMPRESSION, static_cast<int>(value))) return false;
  e->tag = 0;
  return true;
}

// First pass: unknown tags get anonymous descriptions, tags not kept are
// dropped, the layout fields are read (without recovery) and the strip
// arrays only mark their presence.
bool ReadLayoutFields(TIFF* tif, TIFFEntryRecord* entries, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    TIFFEntryRecord& e = entries[i];
    if (e.tag == 0) continue;
    const TIFFFieldDesc* fip = FindFirstFieldByTag(tif, e.tag);
    if (fip == nullptr) {
      // An entry that cannot be described is dropped and reading goes on; only a layout field that
      // fails stops the directory.
      if (!RegisterAnonymous(tif, e, kReadModule)) {
        e.tag = 0;
        continue;
      }
      fip = FindFirstFieldByTag(tif, e.tag);
      if (fip == nullptr) {
        e.tag = 0;
        continue;
      }
    }
    if (fip->fieldBit == FIELD_BIT_NONE) {
      e.tag = 0;
      continue;
    }
    const TagRow* row = FindTagRow(e.tag);
    const Fetch fetch = row != nullptr ? row->fetch : Fetch::kNormal;
    // Layout fields are set at once because SetUpLayout needs them whatever their place in the
    // directory. Strip arrays keep their tag: their length can be checked only when the strip
    // count is known, so ReadRemainingFields loads them.
    if (fetch == Fetch::kLayout) {
      if (!FetchNormalTag(tif, e, false)) return false;
      e.tag = 0;
    } else if (fetch == Fetch::kStripArray) {
      SetFieldBit(tif, fip->fieldBit);
    }
  }
  return true;
}

// Prefers `tag` and falls back to `other`, so the strip form wins when a directory holds both the
// strip and the tile entry.
TIFFEntryRecord* FindEither(TIFFEntryRecord* entries, uint16_t n, uint16_t tag, uint16_t other) {
  TIFFEntryRecord* e = FindEntry(entries, n, tag);
  return e != nullptr ? e : FindEntry(entries, n, other);
}

// Strip or tile counts from the layout fields; false (reported) when the
// directory cannot describe an image.
bool SetUpLayout(TIFF* tif, TIFFEntryRecord* entries, uint16_t n) {
  TIFFDirValues& d = tif->dir;
  const TIFFEntryRecord* offsets_entry = FindEither(entries, n, TIFF_TAG_STRIP_OFFSETS, TIFF_TAG_TILE_OFFSETS);
  const TIFFEntryRecord* counts_entry = FindEither(entries, n, TIFF_TAG_STRIP_BYTE_COUNTS, TIFF_TAG_TILE_BYTE_COUNTS);
  // Separate planes would need one offset and one byte count for each sample. With a single value
  // of each, the data can only be one interleaved stream, so the planar setting is corrected
  // before the strips are counted.
  if (d.compression == TIFF_COMPRESSION_OJPEG && d.planarConfig == TIFF_PLANAR_SEPARATE &&
      offsets_entry != nullptr && counts_entry != nullptr && offsets_entry->count == 1 && counts_entry->count == 1) {
    d.planarConfig = TIFF_PLANAR_CONTIG;
    TIFFWarningExt(tif->clientData, kReadModule,
                   "Planarconfig tag value assumed incorrect, assuming data is contig instead of chunky");
  }
  const TagRow& dimensions = RequiredRow(Required::kYes, false);
  // The counts below are computed from the image dimensions, so their presence has to be checked
  // first.
  if (!FieldSet(tif, dimensions.fieldBit)) return MissingRequired(tif, dimensions);
  if (FieldSet(tif, FIELD_BIT_TILE_DIMENSIONS)) {
    d.stripCount = TIFFNumberOfTiles(tif);
    tif->flags |= HF_TILED;
  } else {
    d.stripCount = TIFFNumberOfStrips(tif);
    // An image in strips is described as tiles of full width and one strip's height, so code that
    // looks at the tile fields finds matching values.
    d.tileWidth = d.imageWidth;
    d.tileLength = d.rowsPerStrip;
    d.tileDepth = d.imageDepth;
    tif->flags &= ~HF_TILED;
  }
  const bool tiled = (tif->flags & HF_TILED) != 0;
  if (d.stripCount == 0) {
    TIFFErrorExt(tif->clientData, kReadModule, "Cannot handle zero number of %s", tiled ? "tiles" : "strips");
    return false;
  }
  d.stripsPerImage = d.stripCount;
  // stripCount covers all the planes and stripsPerImage just one. With three separate planes, 30
  // strips are 10 per plane.
  if (d.planarConfig == TIFF_PLANAR_SEPARATE) d.stripsPerImage /= d.samplesPerPixel;
  // Every strip needs a place in the file: a count larger than both the
  // offsets given and the file's size cannot describe real data.
  const uint64_t given = offsets_entry != nullptr ? offsets_entry->count : 0;
  // All three conditions are needed to refuse a count. 70000 strips with one offset given in a
  // file of 50000 bytes fail, while up to 65536 strips pass however small the file is. The check
  // comes before FetchStripThing allocates arrays of this length.
  if (d.stripCount > given && d.stripCount > (1u << 16) && d.stripCount > DataLimit(tif)) {
    TIFFErrorExt(tif->clientData, kReadModule, "Sanity check on number of %s failed (%lu)",
                 tiled ? "tiles" : "strips", static_cast<unsigned long>(d.stripCount));
    return false;
  }
  const TagRow& offsets = RequiredRow(Required::kForData, tiled);
  if (!FieldSet(tif, offsets.fieldBit)) {
    // Old-style JPEG may keep its single strip behind its own offsets.
    if (d.compression != TIFF_COMPRESSION_OJPEG || tiled || d.stripCount != 1) return MissingRequired(tif, offsets);
    SetFieldBit(tif, offsets.fieldBit);
  }
  return true;
}

// Reads one value per sample and passes them as an array. The count must match the number of
// samples exactly, because the receiver gets no length.
bool FetchSampleExtremes(TIFF* tif, const TIFFEntryRecord& e) {
  const char* name = NameOf(FindFirstFieldByTag(tif, e.tag));
  if (e.count != tif->dir.samplesPerPixel) {
    ReportEntryError(tif, kEntryCount, kReadModule, name, false);
    return false;
  }
  void* arr = nullptr;
  TIFFEntryReadStatus s = ReadArray(tif, e, Target::kDouble, &arr);
  if (s != kEntryOk || arr == nullptr) {
    ReportEntryError(tif, s == kEntryOk ? kEntryCount : s, kReadModule, name, false);
    _TIFFfree(arr);
    return false;
  }
  uint32_t saved = tif->flags;
  // The flag tells TIFFSetField to expect an array instead of a single value, so it must be on for
  // this call alone. Afterwards only this bit returns to its former state; other flags that the
  // call may have changed are kept.
  tif->flags |= HF_PER_SAMPLE;
  int ok = TIFFSetField(tif, e.tag, static_cast<double*>(arr));
  tif->flags = (tif->flags & ~HF_PER_SAMPLE) | (saved & HF_PER_SAMPLE);
  _TIFFfree(arr);
  return ok != 0;
}

// Last pass: every remaining entry by its row's way of fetching.
bool ReadRemainingFields(TIFF* tif, TIFFEntryRecord* entries, uint16_t n) {
  TIFFDirValues& d = tif->dir;
  for (uint16_t i = 0; i < n; ++i) {
    TIFFEntryRecord& e = entries[i];
    if (e.tag == 0) continue;
    const TagRow* row = FindTagRow(e.tag);
    switch (row != nullptr ? row->fetch : Fetch::kNormal) {
      case Fetch::kOldSubfileType: {
        uint16_t v;
        if (ReadOne(tif, e, Target::kU16, &v) == kEntryOk) {
          // The old field numbers the kinds of image one after another, the newer one uses bits,
          // so 2 becomes 1 (reduced image) and 3 becomes 2 (page). Other values, and an entry that
          // cannot be read, are passed over without a message.
          if (v == 2) TIFFSetField(tif, TIFF_TAG_SUBFILE_TYPE, 1u);
          if (v == 3) TIFFSetField(tif, TIFF_TAG_SUBFILE_TYPE, 2u);
        }
        break;
      }
      case Fetch::kShortPerSample: {
        uint16_t v = 0;
        TIFFEntryReadStatus s = ReadShortPerSample(tif, e, &v);
        if (s != kEntryOk) {
          ReportEntryError(tif, s, kReadModule, NameOf(FindFirstFieldByTag(tif, e.tag)), false);
          return false;
        }
        if (!TIFFSetField(tif, e.tag, static_cast<int>(v))) return false;
        break;
      }
      case Fetch::kStripArray:
        // The row says which array of the directory receives the values. It cannot be null here,
        // since this way of fetching comes only from a row. A failure ends the reading, because
        // data cannot be located without the arrays.
        if (!FetchStripThing(tif, e, d.stripCount, SlotOf<uint64_t*>(d, *row))) return false;
        break;
      case Fetch::kCurves: FetchCurves(tif, e); break;
      case Fetch::kSampleExtremes:
        if (!FetchSampleExtremes(tif, e)) return false;
        break;
      // Ordinary fields are read with recovery, so one damaged descriptive tag costs a warning and
      // not the image.
      default: FetchNormalTag(tif, e, true); break;
    }
  }
  return true;
}

// Old-style JPEG files often leave out or misstate the colour fields.
bool RepairOldJpegFields(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  if (d.compression != TIFF_COMPRESSION_OJPEG) return true;
  // The order matters: the photometric value is settled first because the number of samples
  // assumed further down is derived from it.
  if (!FieldSet(tif, FIELD_BIT_PHOTOMETRIC)) {
    TIFFWarningExt(tif->clientData, kReadModule, "Photometric tag is missing, assuming data is YCbCr");
    if (!TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_YCBCR)) return false;
  } else if (d.photometric == TIFF_PHOTOMETRIC_RGB) {
    TIFFWarningExt(tif->clientData, kReadModule,
                   "Photometric tag value assumed incorrect, assuming data is YCbCr instead of RGB");
    if (!TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, TIFF_PHOTOMETRIC_YCBCR)) return false;
  }
  if (!FieldSet(tif, FIELD_BIT_BITS_PER_SAMPLE)) {
    TIFFWarningExt(tif->clientData, kReadModule, "BitsPerSample tag is missing, assuming 8 bits per sample");
    if (!TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, 8)) return false;
  }
  // A SamplesPerPixel value that the directory gives is kept as it is; the assumptions below apply
  // only when it is absent.
  if (FieldSet(tif, FIELD_BIT_SAMPLES_PER_PIXEL)) return true;
  if (d.photometric == TIFF_PHOTOMETRIC_RGB) {
    TIFFWarningExt(tif->clientData, kReadModule,
                   "SamplesPerPixel tag is missing, assuming correct SamplesPerPixel value is 3");
    return TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 3) != 0;
  }
  if (d.photometric == TIFF_PHOTOMETRIC_MIN_IS_WHITE || d.photometric == TIFF_PHOTOMETRIC_MIN_IS_BLACK)
    return TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 1) != 0;
  if (d.photometric == TIFF_PHOTOMETRIC_YCBCR) {
    TIFFWarningExt(tif->clientData, kReadModule,
                   "SamplesPerPixel tag is missing, applying correct SamplesPerPixel value of 3");
    return TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, 3) != 0;
  }
  return true;
}

// A palette image without its map: 8 bits and more read as grey or RGB.
bool CheckPalette(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  const TagRow& map = RequiredRow(Required::kForPalette, false);
  if (d.photometric != TIFF_PHOTOMETRIC_PALETTE || FieldSet(tif, map.fieldBit)) return true;
  // Below 8 bits the samples have no usable meaning without the map, so the directory is refused.
  // From 8 bits on, three samples are taken as RGB and other numbers as grey.
  if (d.bitsPerSample < 8) return MissingRequired(tif, map);
  d.photometric = d.samplesPerPixel == 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MIN_IS_BLACK;
  return true;
}

// Byte counts that are missing or plainly wrong are estimated from the layout.
bool CheckByteCounts(TIFF* tif, const TIFFEntryRecord* entries, uint16_t n) {
  TIFFDirValues& d = tif->dir;
  if (d.compression == TIFF_COMPRESSION_OJPEG) return true;
  const TagRow& counts = RequiredRow(Required::kUnlessEstimated, false);
  const char* warning = nullptr;
  // Missing byte counts can be estimated only with one strip per plane. With several strips in a
  // plane the field is required, since there would be no way to tell where each one ends.
  if (!FieldSet(tif, counts.fieldBit) || d.stripByteCounts == nullptr) {
    if ((d.planarConfig == TIFF_PLANAR_CONTIG && d.stripCount > 1) ||
        (d.planarConfig == TIFF_PLANAR_SEPARATE && d.stripCount != d.samplesPerPixel))
      return MissingRequired(tif, counts);
    warning = "TIFF directory is missing required \"StripByteCounts\" field, calculating from imagelength";
  } else if (d.stripCount == 1 && d.stripOffsets != nullptr && d.stripOffsets[0] != 0 &&
             (d.stripByteCounts[0] == 0 ||
              (d.compression == TIFF_COMPRESSION_NONE &&
               d.stripByteCounts[0] >
                   FileSize(tif) - (d.stripOffsets[0] < FileSize(tif) ? d.stripOffsets[0] : FileSize(tif))) ||
              (tif->openMode == kModeReadOnly && d.compression == TIFF_COMPRESSION_NONE &&
               d.stripByteCounts[0] < TIFFScanlineSize64(tif) * d.imageLength))) {
    warning = "Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength";
  } else if (d.planarConfig == TIFF_PLANAR_CONTIG && d.stripCount > 2 && d.compression == TIFF_COMPRESSION_NONE &&
             d.stripByteCounts[0] != d.stripByteCounts[1] && d.stripByteCounts[0] != 0 &&
             d.stripByteCounts[1] != 0) {
    warning = "Wrong \"StripByteCounts\" field, ignoring and calculating from imagelength";
  }
  if (warning == nullptr) return true;
  TIFFWarningExt(tif->clientData, kReadModule, "%s", warning);
  return EstimateStripByteCounts(tif, entries, n) >= 0;
}

// What follows from the fields once they are all read: the largest sample
// value, whether strips lie in file order, the codec's fix-ups and the
// chopping of one large strip. False when a single strip has no arrays.
bool FinishLayout(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  // The largest value the sample depth can hold, capped at 16 bits: 8 bits give 255, 16 and more
  // give 65535. A value that came from the file is kept.
  if (!FieldSet(tif, FIELD_BIT_MAX_SAMPLE_VALUE))
    d.maxSampleValue = d.bitsPerSample >= 16 ? 0xFFFF : static_cast<uint16_t>((1u << d.bitsPerSample) - 1);
  if (d.stripCount > 1 && d.stripOffsets != nullptr) {
    d.byteCountsSorted = 1;
    // The flag stays set when each offset is at least as large as the one before it; equal offsets
    // count as sorted.
    for (uint32_t s = 1; s < d.stripCount; ++s) {
      if (d.stripOffsets[s] < d.stripOffsets[s - 1]) {
        d.byteCountsSorted = 0;
        break;
      }
    }
  }
  (void)tif->fixupTags(tif);
  // Only a single uncompressed strip with interleaved samples can be cut at computed places. The
  // flag test asks for chopping to be enabled and the image not to be tiled.
  if (d.planarConfig == TIFF_PLANAR_CONTIG && d.stripCount == 1 && d.compression == TIFF_COMPRESSION_NONE &&
      (tif->flags & (HF_STRIP_CHOP | HF_TILED)) == HF_STRIP_CHOP) {
    if (d.stripByteCounts == nullptr || d.stripOffsets == nullptr) return false;
    ChopSingleStrip(tif);
  }
  return true;
}

// Positions and sizes for the data readers; false (reported) when a size is 0.
bool ResetDataPosition(TIFF* tif) {
  tif->flags &= ~(HF_DIRTY_DIRECTORY | HF_DIRTY_STRIP);
  // All ones means that no row, strip, column or tile is current, so a position left from the
  // previous directory cannot be taken for one in this image.
  tif->currentRow = 0xFFFFFFFFu;
  tif->currentStrip = 0xFFFFFFFFu;
  tif->currentColumn = 0xFFFFFFFFu;
  tif->currentTile = 0xFFFFFFFFu;
  // The tile size stays -1 for images in strips. The scanline, tile and strip sizes are computed
  // only here because FinishLayout may still have changed the layout.
  tif->tileSize = -1;
  tif->scanlineSize = TIFFScanlineSize(tif);
  if (tif->scanlineSize == 0) {
    TIFFErrorExt(tif->clientData, kReadModule, "Cannot handle zero scanline size");
    return false;
  }
  if (tif->flags & HF_TILED) {
    tif->tileSize = TIFFTileSize(tif);
    if (tif->tileSize == 0) {
      TIFFErrorExt(tif->clientData, kReadModule, "Cannot handle zero tile size");
      return false;
    }
  } else if (TIFFStripSize64(tif) == 0) {
    TIFFErrorExt(tif->clientData, kReadModule, "Cannot handle zero strip size");
    return false;
  }
  return true;
}

// Reads the fields of the fetched entries into a fresh directory.
bool ReadFields(TIFF* tif, TIFFEntryRecord* entries, uint16_t n) {
  tif->flags &= ~(HF_HAS_WRITTEN | HF_BUF_FOR_WRITE);
  // The old values are released before the defaults are written over them. The planar
  // configuration is then set explicitly, so a file without that field counts as interleaved.
  TIFFFreeDirectory(tif);
  TIFFDefaultDirectory(tif);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, TIFF_PLANAR_CONTIG);
  // The steps depend on one another in this order, and the first to fail stops the rest. Layout
  // fields come before strip counts, strip counts before the arrays, and the check of the byte
  // counts comes last because it compares them with the offsets and the repaired fields.
  return ReadFirstFields(tif, entries, n) && ReadLayoutFields(tif, entries, n) && SetUpLayout(tif, entries, n) &&
         ReadRemainingFields(tif, entries, n) && RepairOldJpegFields(tif) && CheckPalette(tif) &&
         CheckByteCounts(tif, entries, n);
}

// SubjectDistance keeps its special values: all ones is infinity (-1).
void FetchSubjectDistance(TIFF* tif, const TIFFEntryRecord& e, const TIFFFieldDesc* fip, const char* module) {
  if (e.count != 1 || e.type != TIFF_TYPE_RATIONAL) {
    ReportEntryError(tif, kEntryType, module, NameOf(fip), true);
    return;
  }
  uint8_t raw[8];
  // A rational takes 8 bytes. It fits in the value field of a BigTIFF entry but not in the 4 bytes
  // of a classic one, which hold its offset instead.
  if (IsBig(tif)) {
    std::memcpy(raw, e.value, 8);
  } else {
    uint32_t off;
    std::memcpy(&off, e.value, 4);
    if (!ReadAt(tif, Swap32If(tif, off), raw, 8)) {
      ReportEntryError(tif, kEntryIo, module, NameOf(fip), true);
      return;
    }
  }
  uint32_t num, den;
  std::memcpy(&num, raw, 4);
  std::memcpy(&den, raw + 4, 4);
  num = Swap32If(tif, num);
  den = Swap32If(tif, den);
  // The numerator is tested before the denominator, so 0xFFFFFFFF gives -1 even over 0. Any other
  // numerator over 0 gives 0.0, and 5/2 gives 2.5.
  double v = num == 0 ? 0.0 : num == 0xFFFFFFFFu ? -1.0 : den == 0 ? 0.0 : static_cast<double>(num) / den;
  TIFFSetField(tif, e.tag, v);
}

// The description of a custom-directory entry that accepts its type, or
// null (warned) when none does.
const TIFFFieldDesc* DescriptionForType(TIFF* tif, const TIFFEntryRecord& e, const TIFFFieldDesc* fip,
                                        const char* module) {
  // A description without a type accepts every entry. Otherwise the whole field table is searched,
  // since one tag may have several descriptions that differ in type.
  if (fip->type == TIFF_TYPE_NOTYPE || fip->type == e.type) return fip;
  for (size_t k = 0; k < tif->fieldCount; ++k) {
    const TIFFFieldDesc* f = tif->fieldTable[k];
    if (f->tag == e.tag && f->type == e.type) return f;
  }
  TIFFWarningExt(tif->clientData, module, "Wrong data type %d for \"%s\"; tag ignored", e.type, fip->name);
  return nullptr;
}

// A custom-directory entry with fewer values than its description asks for
// is ignored, one with more is trimmed.
bool CheckCustomCount(TIFF* tif, TIFFEntryRecord& e, const TIFFFieldDesc* fip) {
  int expected = fip->readCount;
  if (expected == COUNT_PER_SAMPLE) expected = tif->dir.samplesPerPixel;
  // A description whose count is not a positive number sets no expectation, so an entry with any
  // count passes.
  if (expected <= 0) return true;
  if (e.count < static_cast<uint64_t>(expected)) {
    TIFFWarningExt(tif->clientData, tif->fileName, "incorrect count for field \"%s\" (%llu, expecting %u); tag ignored",
                   fip->name, static_cast<unsigned long long>(e.count), static_cast<unsigned>(expected));
    return false;
  }
  if (e.count > static_cast<uint64_t>(expected)) {
    TIFFWarningExt(tif->clientData, tif->fileName, "incorrect count for field \"%s\" (%llu, expecting %u); tag trimmed",
                   fip->name, static_cast<unsigned long long>(e.count), static_cast<unsigned>(expected));
    e.count = static_cast<uint64_t>(expected);
  }
  return true;
}

}  // namespace

// Records an offset as visited and refuses one already in the list, which stops a chain of
// directories that links back to itself. 0 is refused as the end of the chain. TIFFSetDirectory
// and TIFFSetSubDirectory empty the list before they jump.
bool CheckDirOffset(TIFF* tif, uint64_t offset) {
  if (offset == 0) return false;
  for (uint16_t i = 0; i < tif->seenDirCount; ++i)
    if (tif->seenDirOffsets[i] == offset) return false;
  if (tif->seenDirCount == 0xFFFF) return false;
  uint32_t needed = static_cast<uint32_t>(tif->seenDirCount) + 1;
  if (needed > tif->seenDirCapacity) {
    // The list grows to twice the needed size, so it is seldom reallocated: the capacities are 2,
    // 6, 14 and so on, up to 65535. If growing fails, the old list stays valid and the offset is
    // refused.
    uint32_t capacity = 2 * needed;
    if (capacity > 0xFFFF) capacity = 0xFFFF;
    auto* grown = static_cast<uint64_t*>(TIFFCheckedRealloc(tif, tif->seenDirOffsets, static_cast<int32_t>(capacity),
                                                            sizeof(uint64_t), "for IFD list"));
    if (grown == nullptr) return false;
    tif->seenDirOffsets = grown;
    tif->seenDirCapacity = static_cast<uint16_t>(capacity);
  }
  tif->seenDirOffsets[tif->seenDirCount++] = offset;
  return true;
}

// Steps over one directory by reading its count and its link but not its entries. On success
// `offset` is replaced by the next directory's offset, 0 at the end of the chain; on failure it is
// unchanged. `linkPos` may be null and otherwise receives the place where the link is stored.
int AdvanceDirectory(TIFF* tif, uint64_t* offset, uint64_t* linkPos) {
  static const char kModule[] = "TIFFAdvanceDirectory";
  const bool big = IsBig(tif);
  const uint64_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12, link_size = big ? 8 : 4;
  uint8_t buf[8] = {};
  uint64_t count;
  const bool mapped = (tif->flags & HF_MAPPED) != 0;
  if (mapped) {
    if (!ReadAt(tif, *offset, buf, count_size)) {
      TIFFErrorExt(tif->clientData, kModule, "Error fetching directory count");
      return 0;
    }
  } else if (!SeekOk(tif, *offset) || !ReadExact(tif, buf, count_size)) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Error fetching directory count", tif->fileName);
    return 0;
  }
  if (big) {
    uint64_t v;
    std::memcpy(&v, buf, 8);
    count = Swap64If(tif, v);
    // Only BigTIFF can exceed this, as a classic count has 16 bits. The limit also keeps the
    // multiplication below small.
    if (count > 0xFFFF) {
      TIFFErrorExt(tif->clientData, kModule,
                   mapped ? "Sanity check on directory count failed" : "Error fetching directory count");
      return 0;
    }
  } else {
    uint16_t v;
    std::memcpy(&v, buf, 2);
    count = Swap16If(tif, v);
  }
  // The link comes right after the last entry. For a classic directory at offset 8 with 10 entries
  // that is 8 + 2 + 120 = 130.
  uint64_t link_pos = *offset + count_size + count * entry_size;
  if (!ReadAt(tif, link_pos, buf, link_size)) {
    if (mapped) {
      TIFFErrorExt(tif->clientData, kModule, "Error fetching directory link");
    } else {
      TIFFErrorExt(tif->clientData, kModule, "%s: Error fetching directory link", tif->fileName);
    }
    return 0;
  }
  if (linkPos != nullptr) *linkPos = link_pos;
  if (big) {
    uint64_t v;
    std::memcpy(&v, buf, 8);
    *offset = Swap64If(tif, v);
  } else {
    uint32_t v;
    std::memcpy(&v, buf, 4);
    *offset = Swap32If(tif, v);
  }
  return 1;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

// Reads the directory that nextDirOffset points to and makes it current. Returns 1 on success and
// 0 at the end of the chain, on a repeated offset or on a failure. The entries are fetched raw,
// cleared of duplicates, turned into fields by ReadFields and then completed by FinishLayout and
// ResetDataPosition.
int TIFFReadDirectory(TIFF* tif) {
  uint64_t offset = tif->nextDirOffset;
  if (!CheckDirOffset(tif, offset)) return 0;
  tif->currentDirOffset = offset;
  // The hook runs while the fields of the previous directory are still in place, because
  // ReadFields frees them later.
  tif->cleanupHook(tif);
  ++tif->currentDirIndex;
  TIFFEntryRecord* entries = nullptr;
  uint64_t next = 0;
  uint16_t n = FetchDirectory(tif, offset, &entries, &next);
  if (entries == nullptr) {
    TIFFErrorExt(tif->clientData, kReadModule, "Failed to read directory at offset %llu",
                 static_cast<unsigned long long>(offset));
    return 0;
  }
  // The link is stored before the fields are read, so after a directory with bad fields the next
  // call goes on to the following one. If the entries could not be fetched, the offset stays and
  // the next call stops at CheckDirOffset.
  tif->nextDirOffset = next;
  CheckOrder(tif, entries, n);
  DropRepeatedTags(entries, n);
  const bool read = ReadFields(tif, entries, n);
  // The entries are needed up to CheckByteCounts, the last step of ReadFields, and are freed on
  // both outcomes before the result is examined.
  _TIFFfree(entries);
  if (!read || !FinishLayout(tif)) return 0;
  return ResetDataPosition(tif) ? 1 : 0;
}

// Reads a directory whose tags are described by `table` instead of the standard one. The table is
// installed before the fetch, so it stays in force even when the fetch fails. The link to a next
// directory is not read and nextDirOffset is left alone. Entries that cannot be used are skipped,
// and the call still returns 1.
int TIFFReadCustomDirectory(TIFF* tif, uint64_t offset, const TIFFFieldTable* table) {
  static const char kModule[] = "TIFFReadCustomDirectory";
  _TIFFSetupFields(tif, table);
  TIFFEntryRecord* entries = nullptr;
  uint16_t n = FetchDirectory(tif, offset, &entries, nullptr);
  if (entries == nullptr) {
    TIFFErrorExt(tif->clientData, kModule, "Failed to read custom directory at offset %llu",
                 static_cast<unsigned long long>(offset));
    return 0;
  }
  TIFFFreeDirectory(tif);
  // The directory starts from zeros and not from the image defaults, since it need not describe an
  // image. The old values must be freed first, as clearing would lose their pointers.
  std::memset(&tif->dir, 0, sizeof(tif->dir));
  CheckOrder(tif, entries, n);
  for (uint16_t i = 0; i < n; ++i) {
    TIFFEntryRecord& e = entries[i];
    const TIFFFieldDesc* fip = FindFirstFieldByTag(tif, e.tag);
    if (fip == nullptr) {
      if (!RegisterAnonymous(tif, e, kModule)) continue;
      fip = FindFirstFieldByTag(tif, e.tag);
      if (fip == nullptr) continue;
    }
    if (fip->fieldBit == FIELD_BIT_NONE) continue;
    // The type has to be settled before the count is checked, because another description of the
    // same tag may ask for a different count.
    fip = DescriptionForType(tif, e, fip, kModule);
    if (fip == nullptr || !CheckCustomCount(tif, e, fip)) continue;
    // The general path would divide the two halves of the rational and lose the special meaning of
    // an all-ones numerator, so this tag is handled on its own.
    if (e.tag == TIFF_TAG_SUBJECT_DISTANCE) {
      FetchSubjectDistance(tif, e, fip, kModule);
      continue;
    }
    FetchNormalTag(tif, e, true);
  }
  _TIFFfree(entries);
  return 1;
}

int TIFFReadEXIFDirectory(TIFF* tif, uint64_t offset) {
  return TIFFReadCustomDirectory(tif, offset, _TIFFGetExifFields());
}

// Walks the chain from the file header without reading any fields and without changing the current
// directory.
uint16_t TIFFNumberOfDirectories(TIFF* tif) {
  uint64_t offset = HeaderFirstOffset(tif);
  uint16_t n = 0;
  // Directories that loop back are counted once.
  uint64_t seen[64];
  int seen_count = 0;
  // The limit on n ends the walk whatever the chain looks like, as the result has 16 bits. A
  // directory is counted before its link is read, so one with an unreadable link is still
  // included.
  while (offset != 0 && n < 0xFFFF) {
    for (int i = 0; i < seen_count; ++i)
      if (seen[i] == offset) return n;
    if (seen_count < 64) seen[seen_count++] = offset;
    ++n;
    if (!AdvanceDirectory(tif, &offset, nullptr)) break;
  }
  return n;
}

uint64_t TIFFCurrentDirOffset(TIFF* tif) { return tif->currentDirOffset; }

// Answers from the link stored by the latest successful fetch, so it describes the directory that
// was read last.
int TIFFLastDirectory(TIFF* tif) { return tif->nextDirOffset == 0 ? 1 : 0; }

// Directories are numbered from 0. The walk starts at the header each time, so going back to an
// earlier directory works the same way as going forward.
int TIFFSetDirectory(TIFF* tif, uint16_t n) {
  uint64_t offset = HeaderFirstOffset(tif);
  uint16_t remaining = n;
  for (; remaining > 0 && offset != 0; --remaining)
    if (!AdvanceDirectory(tif, &offset, nullptr)) return 0;
  // If the chain ends before directory n, the offset is 0 here, and TIFFReadDirectory then returns
  // 0 through CheckDirOffset.
  tif->nextDirOffset = offset;
  // The index is stored one too low because TIFFReadDirectory adds one: for directory 3 it is set
  // to 2 and becomes 3 in the call.
  tif->currentDirIndex = static_cast<uint16_t>((n - remaining) - 1);
  tif->seenDirCount = 0;
  return TIFFReadDirectory(tif);
}

// The offset comes from the caller and need not be part of the main chain. The visited list is
// emptied so that a directory read before can be read again; afterwards reading continues along
// the links of the subdirectory.
int TIFFSetSubDirectory(TIFF* tif, uint64_t offset) {
  tif->nextDirOffset = offset;
  tif->seenDirCount = 0;
  return TIFFReadDirectory(tif);
}

}  // extern "C"
