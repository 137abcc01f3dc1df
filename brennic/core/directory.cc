// The in-memory directory: field access through the tag methods, custom
// (table-described) values, defaults and directory set-up and teardown.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/field_registry.h"
#include "core/handle.h"
#include "core/tag_table.h"

namespace brennic::detail {
namespace {

const char* FieldName(const TIFFFieldDesc* fip) {
  return fip != nullptr && fip->name != nullptr ? fip->name : "Unknown";
}

// Copies n elements of `size` bytes into a fresh array owned by the directory.
template <typename T>
bool SetArray(TIFF* tif, T** slot, const T* src, uint64_t n) {
  // The old array goes before anything is checked, so every failure below leaves the slot null and
  // the previous value lost. The source must be a separate buffer, since the old array no longer
  // exists when the copy is made.
  if (*slot != nullptr) {
    _TIFFfree(*slot);
    *slot = nullptr;
  }
  // The limit keeps n times the element size within a signed 32-bit allocation: for uint16_t the
  // largest n is 1073741823. An empty or null source is refused too, so a caller that accepts a
  // count of zero has to clear its slot itself.
  if (src == nullptr || n == 0 || n > 0x7FFFFFFFu / sizeof(T)) return false;
  auto* dst = static_cast<T*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(n),
                                                static_cast<int32_t>(sizeof(T)), "for field array"));
  if (dst == nullptr) return false;
  std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
  *slot = dst;
  return true;
}

// Gives all n entries the same value, so one number passed for the whole image is held in the same
// per-sample form as an array. Like SetArray, it drops the old array first and leaves null on
// failure.
bool SetDoubleArrayFill(TIFF* tif, double** slot, double v, uint16_t n) {
  _TIFFfree(*slot);
  *slot = static_cast<double*>(TIFFCheckedMalloc(tif, n, sizeof(double), "for field array"));
  if (*slot == nullptr) return false;
  for (uint16_t i = 0; i < n; ++i) (*slot)[i] = v;
  return true;
}

// These tags travel as two separate 16-bit arguments, not as a pointer to an array. SetCustomValue
// and GetCustomValue both ask here, so the two sides agree on the calling convention.
bool IsPairTag(uint32_t tag) {
  return tag == TIFF_TAG_PAGE_NUMBER || tag == TIFF_TAG_HALFTONE_HINTS || tag == TIFF_TAG_DOT_RANGE ||
         tag == TIFF_TAG_YCBCR_SUBSAMPLING;
}

// Relies on the special COUNT_ markers not being positive, so that a positive count is a literal
// number of values.
bool IsFixedCount(int count) { return count > 0; }

// Picks the byte-swapping step by the sample depth in the record, so the depth must be stored
// before the call. When the file needs no swapping, or the depth is not listed, the present hook
// stays as it is.
void ChoosePostDecode(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  if (!IsSwapped(tif)) return;
  switch (d.bitsPerSample) {
    case 8: tif->postDecode = PostDecodeNone; break;
    case 16: tif->postDecode = PostDecodeSwab16; break;
    case 24: tif->postDecode = PostDecodeSwab24; break;
    case 32: tif->postDecode = PostDecodeSwab32; break;
    // A 128-bit sample is swapped as two 64-bit units, hence the shared hook.
    case 64:
    case 128: tif->postDecode = PostDecodeSwab64; break;
    default: break;
  }
}

const char kSetModule[] = "_TIFFVSetField";

// Reports counts that are too large as well as zero counts, since both setters use it for either
// case.
void NullCount(TIFF* tif, const TIFFFieldDesc* fip) {
  TIFFErrorExt(tif->clientData, kSetModule, "%s: Null count for \"%s\" (type %d, writecount %d, passcount %d)",
               tif->fileName, fip->name, fip->type, fip->writeCount, fip->passCount);
}

// The custom-value entry of the field, emptied for its new value, or a new
// entry at the end; null (reported) when the list cannot grow.
TIFFCustomValue* CustomEntryFor(TIFF* tif, const TIFFFieldDesc* fip) {
  TIFFDirValues& d = tif->dir;
  TIFFCustomValue* tv = nullptr;
  // A tag has at most one entry in the list, so setting it again reuses the entry found here. The
  // old value is released at this point, before the new one has been read or allocated.
  for (int i = 0; i < d.customValueCount; ++i) {
    if (d.customValues[i].field->tag == fip->tag) {
      tv = &d.customValues[i];
      _TIFFfree(tv->value);
      tv->value = nullptr;
      tv->count = 0;
      break;
    }
  }
  if (tv == nullptr) {
    // Only the list itself may move here. The value blocks stay where they are, because the
    // entries hold pointers to them.
    auto* grown = static_cast<TIFFCustomValue*>(_TIFFrealloc(
        d.customValues, static_cast<int32_t>(sizeof(TIFFCustomValue) * (d.customValueCount + 1))));
    if (grown == nullptr) {
      TIFFErrorExt(tif->clientData, kSetModule, "%s: Failed to allocate space for list of custom values",
                   tif->fileName);
      return nullptr;
    }
    // The record takes the new address only after success; on failure it still holds the old,
    // valid list with its old count.
    d.customValues = grown;
    tv = &d.customValues[d.customValueCount++];
    // The grown tail is uninitialised memory, so both members are cleared before a later failure
    // can leave the entry in the list half set.
    tv->value = nullptr;
    tv->count = 0;
  }
  tv->field = fip;
  return tv;
}

// A text, with its length passed or taken up to its terminator.
bool SetCustomText(TIFF* tif, const TIFFFieldDesc* fip, TIFFCustomValue* tv, va_list* ap) {
  uint32_t len;
  const char* text;
  // With passCount the length comes before the pointer in the argument list, and the two reads
  // must keep that order.
  if (fip->passCount) {
    len = va_arg(*ap, uint32_t);
    text = va_arg(*ap, const char*);
  } else {
    text = va_arg(*ap, const char*);
    // The terminator is counted: "abc" gives a length of 4. A null text gives 0 and is turned away
    // below.
    len = text != nullptr ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
  }
  if (text == nullptr || len == 0 || len > 0x7FFFFFFFu) {
    NullCount(tif, fip);
    return false;
  }
  tv->value = TIFFCheckedMalloc(tif, static_cast<int32_t>(len), 1, "custom tag binary object");
  if (tv->value == nullptr) return false;
  std::memcpy(tv->value, text, len);
  // A text taken with its count keeps a terminator, so readers can treat it
  // as a C string whatever the file held.
  tv->count = static_cast<int>(len);
  return true;
}

// How many values the caller passes for the field.
uint32_t CustomCount(TIFF* tif, const TIFFFieldDesc* fip, va_list* ap) {
  // The caller's argument type depends on the field: long-count fields pass a uint32_t, the others
  // an int, which is also what a uint16_t is promoted to. Reading the wrong type would put the
  // following arguments out of step.
  if (fip->passCount) {
    return fip->writeCount == COUNT_VARIABLE_LONG || fip->readCount == COUNT_VARIABLE_LONG
               ? va_arg(*ap, uint32_t)
               : static_cast<uint32_t>(va_arg(*ap, int));
  }
  // A variable count that the caller does not pass stands for a single value.
  if (fip->writeCount == COUNT_VARIABLE || fip->writeCount == COUNT_VARIABLE_LONG) return 1;
  // Uses the sample count as it stands now, so SamplesPerPixel has to be set before a per-sample
  // field.
  if (fip->writeCount == COUNT_PER_SAMPLE) return tif->dir.samplesPerPixel;
  return static_cast<uint32_t>(fip->writeCount);
}

// One value of `type` from the argument list into `out`, in its promoted
// argument form; false for a type that has none.
bool TakeOneValue(int type, va_list* ap, uint8_t* out) {
  switch (type) {
    case TIFF_TYPE_BYTE:
    case TIFF_TYPE_UNDEFINED: {
      // Arguments narrower than int arrive as int through a variable argument list, so they are
      // read as int and then cut down to the stored width.
      uint8_t v = static_cast<uint8_t>(va_arg(*ap, int));
      std::memcpy(out, &v, 1);
      return true;
    }
    case TIFF_TYPE_SBYTE: {
      int8_t v = static_cast<int8_t>(va_arg(*ap, int));
      std::memcpy(out, &v, 1);
      return true;
    }
    case TIFF_TYPE_SHORT: {
      uint16_t v = static_cast<uint16_t>(va_arg(*ap, int));
      std::memcpy(out, &v, 2);
      return true;
    }
    case TIFF_TYPE_SSHORT: {
      int16_t v = static_cast<int16_t>(va_arg(*ap, int));
      std::memcpy(out, &v, 2);
      return true;
    }
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_SLONG:
    case TIFF_TYPE_IFD: {
      uint32_t v = va_arg(*ap, uint32_t);
      std::memcpy(out, &v, 4);
      return true;
    }
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL:
    // Rationals are kept as one 4-byte float, not as numerator and denominator. The argument is
    // read as a double because a float is promoted to double on the way in.
    case TIFF_TYPE_FLOAT: {
      float v = NarrowToFloat(va_arg(*ap, double));
      std::memcpy(out, &v, 4);
      return true;
    }
    case TIFF_TYPE_DOUBLE: {
      double v = va_arg(*ap, double);
      std::memcpy(out, &v, 8);
      return true;
    }
    case TIFF_TYPE_LONG8:
    case TIFF_TYPE_SLONG8:
    case TIFF_TYPE_IFD8: {
      uint64_t v = va_arg(*ap, uint64_t);
      std::memcpy(out, &v, 8);
      return true;
    }
    default: return false;
  }
}

// The value of a table-described tag: by its type, one by one from the
// argument list for pairs and single fixed values, else copied from a pointer.
int SetCustomValue(TIFF* tif, uint32_t tag, va_list* ap) {
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  // A tag also ends up here when its table row has neither a set step nor a scalar slot. If its
  // description does not mark it as custom, it has no place in the list and is refused.
  if (fip == nullptr || fip->fieldBit != FIELD_BIT_CUSTOM) {
    TIFFErrorExt(tif->clientData, kSetModule, "%s: Invalid %stag \"%s\" (not supported by codec)", tif->fileName,
                 tag > 0xFFFF ? "pseudo-" : "", FieldName(fip));
    return 0;
  }
  // The size of one value in memory, which must match the number of bytes TakeOneValue writes for
  // the type, since the output pointer advances by it.
  const int elem = TIFFDataStoreSize(fip->type);
  if (elem == 0) {
    TIFFErrorExt(tif->clientData, kSetModule, "%s: Bad field type %d for \"%s\"", tif->fileName, fip->type,
                 fip->name);
    return 0;
  }
  // The checks above come first so that a refusal there keeps the existing value. From here on the
  // old value is gone, even if the new one is refused.
  TIFFCustomValue* tv = CustomEntryFor(tif, fip);
  if (tv == nullptr) return 0;
  if (fip->type == TIFF_TYPE_ASCII) return SetCustomText(tif, fip, tv, ap) ? 1 : 0;
  const uint32_t count = CustomCount(tif, fip, ap);
  // Dividing the limit avoids overflow in the product: for 8-byte elements the largest count is
  // 268435455. A negative count passed as int has become a huge unsigned number, so it is refused
  // here too.
  if (count == 0 || count > 0x7FFFFFFFu / static_cast<uint32_t>(elem)) {
    NullCount(tif, fip);
    return 0;
  }
  tv->value = TIFFCheckedMalloc(tif, static_cast<int32_t>(count), elem, "custom tag binary object");
  if (tv->value == nullptr) return 0;
  tv->count = static_cast<int>(count);
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(elem);
  // Decides whether the next argument is a value or a pointer. A pair tag with count 2 takes two
  // numbers, a fixed count of 1 takes one number, and a fixed count of 4 takes one pointer to four
  // values.
  const bool by_value = IsPairTag(tag) || (!fip->passCount && IsFixedCount(fip->writeCount) && count == 1);
  if (!by_value) {
    const void* src = va_arg(*ap, const void*);
    if (src == nullptr) return 0;
    std::memcpy(tv->value, src, bytes);
    return 1;
  }
  auto* out = static_cast<uint8_t*>(tv->value);
  for (uint32_t i = 0; i < count; ++i, out += elem) {
    if (!TakeOneValue(fip->type, ap, out)) {
      // The entry remains in the list after this refusal, so its block is zeroed and does not
      // expose uninitialised bytes.
      std::memset(tv->value, 0, bytes);
      return 0;
    }
  }
  return 1;
}

int GetCustomValue(TIFF* tif, uint32_t tag, va_list* args) {
  va_list& ap = *args;
  TIFFDirValues& d = tif->dir;
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr || fip->fieldBit != FIELD_BIT_CUSTOM) {
    TIFFErrorExt(tif->clientData, "_TIFFVGetField", "%s: Invalid %stag \"%s\" (not supported by codec)",
                 tif->fileName, tag > 0xFFFF ? "pseudo-" : "", FieldName(fip));
    return 0;
  }
  // All custom fields share one presence bit, so that bit cannot tell whether this particular tag
  // was set. Only finding its entry in the list can.
  const TIFFCustomValue* tv = nullptr;
  for (int i = 0; i < d.customValueCount; ++i) {
    if (d.customValues[i].field->tag == tag) {
      tv = &d.customValues[i];
      break;
    }
  }
  if (tv == nullptr) return 0;
  if (fip->passCount) {
    // The caller's count variable must match the description: 32 bits wide for a long variable
    // count, 16 bits otherwise. The pointer to the values follows it.
    if (fip->readCount == COUNT_VARIABLE_LONG) {
      *va_arg(ap, uint32_t*) = static_cast<uint32_t>(tv->count);
    } else {
      *va_arg(ap, uint16_t*) = static_cast<uint16_t>(tv->count);
    }
    *va_arg(ap, void**) = tv->value;
    return 1;
  }
  // Mirrors the choice made in SetCustomValue, but with the read count and the stored count. Text
  // goes out as a pointer even when it is a single byte long.
  bool by_value = IsPairTag(tag) ||
                  (fip->type != TIFF_TYPE_ASCII && IsFixedCount(fip->readCount) && tv->count == 1);
  // The pointer handed out is the directory's own storage. It holds until the tag is set again or
  // unset, or the directory is freed, and the caller must not free it.
  if (!by_value) {
    *va_arg(ap, void**) = tv->value;
    return 1;
  }
  const int elem = TIFFDataStoreSize(fip->type);
  const auto* in = static_cast<const uint8_t*>(tv->value);
  // Each value uses up one output pointer, so a pair tag needs two of them from the caller.
  for (int i = 0; i < tv->count; ++i, in += elem) {
    switch (fip->type) {
      case TIFF_TYPE_BYTE:
      case TIFF_TYPE_UNDEFINED:
      case TIFF_TYPE_SBYTE: std::memcpy(va_arg(ap, uint8_t*), in, 1); break;
      case TIFF_TYPE_SHORT:
      case TIFF_TYPE_SSHORT: std::memcpy(va_arg(ap, uint16_t*), in, 2); break;
      case TIFF_TYPE_LONG:
      case TIFF_TYPE_SLONG:
      case TIFF_TYPE_IFD:
      case TIFF_TYPE_RATIONAL:
      case TIFF_TYPE_SRATIONAL:
      case TIFF_TYPE_FLOAT:
        // Rationals described as doubles are handed out as doubles.
        if (fip->setArgKind == ArgDouble) {
          float f;
          std::memcpy(&f, in, 4);
          *va_arg(ap, double*) = f;
        } else {
          // The four bytes are copied unchanged, so integer values reach the caller's variable bit
          // for bit and are not converted to float.
          std::memcpy(va_arg(ap, float*), in, 4);
        }
        break;
      case TIFF_TYPE_DOUBLE:
      case TIFF_TYPE_LONG8:
      case TIFF_TYPE_SLONG8:
      // Copies eight raw bytes for all four types, so a double arrives intact although the pointer
      // is read as uint64_t*.
      case TIFF_TYPE_IFD8: std::memcpy(va_arg(ap, uint64_t*), in, 8); break;
      default: return 0;
    }
  }
  return 1;
}

// Returns false so that a set step can report and refuse in one statement. In the steps that
// return int this becomes 0, so the dispatcher recognises the refusal only as long as kSetRefused
// is 0.
bool BadValue(TIFF* tif, uint32_t tag, unsigned value) {
  TIFFErrorExt(tif->clientData, "_TIFFVSetField", "%s: Bad value %u for \"%s\" tag", tif->fileName, value,
               FieldName(TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE)));
  return false;
}

// One entry for each possible sample value: 8 bits give 256, 16 bits give 65536. From 31 bits on
// it returns 0, which SetArray refuses.
uint32_t EntriesPerColour(const TIFFDirValues& d) {
  return d.bitsPerSample < 31 ? (1u << d.bitsPerSample) : 0;
}

// Colour images have three curves and single-channel ones have one, with extra samples left out:
// four samples with one extra give 3, two samples with one extra give 1.
int TransferCount(const TIFFDirValues& d) {
  return d.samplesPerPixel - d.extraSampleCount > 1 ? 3 : 1;
}

// A uint16_t is promoted to int in a variable argument list, so it has to be read as int and then
// narrowed.
uint16_t NextUInt16(va_list* ap) { return static_cast<uint16_t>(va_arg(*ap, int)); }

// A uint16 for a row with an accepted range: false (reported) when outside.
bool TakeRanged(TIFF* tif, const TagRow& row, va_list* ap, uint16_t* out) {
  const unsigned v = NextUInt16(ap);
  // An upper bound of 0 means the row sets no range. A refused value leaves the record unchanged,
  // because the store comes after this test.
  if (row.hi != 0 && (v < row.lo || v > row.hi)) return BadValue(tif, row.tag, v);
  *out = static_cast<uint16_t>(v);
  return true;
}

// The plain store of a scalar slot.
int StoreSlot(TIFF* tif, const TagRow& row, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  switch (row.slot) {
    case Slot::kUInt32: *SlotOf<uint32_t>(d, row) = va_arg(*ap, uint32_t); return kSetStored;
    case Slot::kUInt16: return TakeRanged(tif, row, ap, SlotOf<uint16_t>(d, row)) ? kSetStored : kSetRefused;
    case Slot::kFloat: *SlotOf<float>(d, row) = NarrowToFloat(va_arg(*ap, double)); return kSetStored;
    case Slot::kUInt16Pair: {
      uint16_t* pair = SlotOf<uint16_t>(d, row);
      // The two reads are separate statements because their order matters: the first argument
      // belongs in pair[0].
      pair[0] = NextUInt16(ap);
      pair[1] = NextUInt16(ap);
      return kSetStored;
    }
    // Pointer slots do not get this far from _TIFFVSetField, which filters with IsScalar first.
    default: return kSetRefused;
  }
}

// The plain load of a slot.
int LoadSlot(TIFF* tif, const TagRow& row, va_list* ap) {
  const TIFFDirValues& d = tif->dir;
  switch (row.slot) {
    case Slot::kUInt32: *va_arg(*ap, uint32_t*) = *SlotOf<uint32_t>(d, row); return 1;
    case Slot::kUInt16: *va_arg(*ap, uint16_t*) = *SlotOf<uint16_t>(d, row); return 1;
    case Slot::kFloat: *va_arg(*ap, float*) = *SlotOf<float>(d, row); return 1;
    case Slot::kUInt16Pair: {
      const uint16_t* pair = SlotOf<uint16_t>(d, row);
      *va_arg(*ap, uint16_t*) = pair[0];
      *va_arg(*ap, uint16_t*) = pair[1];
      return 1;
    }
    // Hands out the record's own array without copying it, so the directory stays the owner.
    case Slot::kPointer: *va_arg(*ap, void**) = *SlotOf<void*>(d, row); return 1;
    default: return 0;
  }
}

// Pointer slots are left out because storing one means copying into memory the directory owns,
// which takes a set step of its own. Loading has no such need, so LoadSlot does handle them.
bool IsScalar(Slot s) { return s != Slot::kNone && s != Slot::kPointer; }

// Builds the default transfer curve (gamma 2.2) into the record.
bool BuildTransferCurves(TIFF* tif, uint32_t n, int arrays) {
  TIFFDirValues& d = tif->dir;
  auto* curve = static_cast<uint16_t*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(uint16_t))));
  if (curve == nullptr) {
    TIFFErrorExt(tif->clientData, tif->fileName, "No space for \"TransferFunction\" tag");
    return false;
  }
  // Set apart from the loop, which also means that a one-entry curve never divides by n - 1 = 0.
  curve[0] = 0;
  for (uint32_t i = 1; i < n; ++i) {
    double t = static_cast<double>(i) / (n - 1);
    // Adding 0.5 before floor rounds to the nearest integer. With 2 bits (n = 4) the curve is 0,
    // 5845, 26858, 65535.
    curve[i] = static_cast<uint16_t>(std::floor(65535.0 * std::pow(t, 2.2) + 0.5));
  }
  d.transferFunction[0] = curve;
  for (int k = 1; k < arrays; ++k) {
    d.transferFunction[k] = static_cast<uint16_t*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(uint16_t))));
    if (d.transferFunction[k] == nullptr) {
      TIFFErrorExt(tif->clientData, tif->fileName, "No space for \"TransferFunction\" tag");
      return false;
    }
    // Each channel gets its own copy rather than a shared pointer, because TIFFFreeDirectory
    // releases the three slots separately.
    std::memcpy(d.transferFunction[k], curve, n * sizeof(uint16_t));
  }
  return true;
}

// Predictor belongs to the codecs' descriptions, not to the built-in table:
// a codec with a predictor keeps the predictor's state first in its own
// block, and the Predictor value first in that state.
int DefaultPredictor(TIFF* tif, va_list* ap) {
  int value = 1;
  // The lookup confirms that the current codec has registered Predictor; only then can its state
  // block be read as starting with that int. Otherwise the answer stays 1, which means no
  // prediction.
  if (tif->codecState != nullptr && TIFFFindField(tif, TIFF_TAG_PREDICTOR, TIFF_TYPE_NOTYPE) != nullptr)
    std::memcpy(&value, tif->codecState, sizeof(int));
  *va_arg(*ap, uint16_t*) = static_cast<uint16_t>(value);
  return 1;
}

// The record's values at set-up, from the rows that name an initial value.
void FillInitialValues(TIFFDirValues& d) {
  for (const TagRow& row : TiffTagRows()) {
    // Zero needs no store because the record has just been cleared, so this must run after the
    // memset in TIFFDefaultDirectory.
    if (row.initial == 0) continue;
    switch (row.slot) {
      case Slot::kUInt32: *SlotOf<uint32_t>(d, row) = row.initial; break;
      case Slot::kUInt16: *SlotOf<uint16_t>(d, row) = static_cast<uint16_t>(row.initial); break;
      case Slot::kUInt16Pair:
        SlotOf<uint16_t>(d, row)[0] = SlotOf<uint16_t>(d, row)[1] = static_cast<uint16_t>(row.initial);
        break;
      default: break;
    }
  }
}

}  // namespace

// ---- Set steps of the tags with rules of their own ----

int SetBitsPerSample(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint16_t v = NextUInt16(ap);
  // Setting the same depth again keeps the colour maps and curves. A real change drops them, so
  // callers should set the depth before setting either.
  if (v != d.bitsPerSample) {
    // Colour maps and transfer curves hold 2^bits entries: ones made for
    // another depth no longer describe the image and would be read past
    // their end.
    for (auto*& p : d.colorMap) {
      _TIFFfree(p);
      p = nullptr;
    }
    for (auto*& p : d.transferFunction) {
      _TIFFfree(p);
      p = nullptr;
    }
    // With the bits cleared, TIFFGetField reports both tags as unset instead of handing out null
    // arrays.
    ClearFieldBit(tif, FIELD_BIT_COLOR_MAP);
    ClearFieldBit(tif, FIELD_BIT_TRANSFER_FUNCTION);
  }
  d.bitsPerSample = v;
  // Has to follow the store above, because the hook is chosen from the depth in the record.
  ChoosePostDecode(tif);
  return kSetStored;
}

int SetCompression(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint16_t v = NextUInt16(ap);
  if (FieldSet(tif, FIELD_BIT_COMPRESSION)) {
    // Choosing the same scheme again does nothing, so the state of the running codec survives.
    if (d.compression == v) return kSetStored;
    // The old codec must release its state through its own hook before SelectCodec puts another
    // one in place. Clearing the ready flag marks the coder as not yet set up.
    tif->cleanupHook(tif);
    tif->flags &= ~HF_CODER_READY;
  }
  // The new scheme is recorded only once its codec has been selected, so a failed selection does
  // not change the stored number.
  if (!SelectCodec(tif, v)) return kSetRefused;
  d.compression = v;
  return kSetStored;
}

int SetSamplesPerPixel(TIFF* tif, const TagRow& row, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint16_t before = d.samplesPerPixel;
  if (!TakeRanged(tif, row, ap, &d.samplesPerPixel)) return kSetRefused;
  // Per-sample values follow the new count, so that they never hold
  // fewer entries than the samples they describe.
  for (double** values : {&d.sMinSampleValue, &d.sMaxSampleValue}) {
    if (*values == nullptr || before == d.samplesPerPixel) continue;
    const double first = (*values)[0];
    auto* resized =
        static_cast<double*>(TIFFCheckedMalloc(tif, d.samplesPerPixel, sizeof(double), "for per-sample values"));
    if (resized != nullptr) {
      // Existing entries are kept and new ones repeat the first: going from 1 to 3 samples turns
      // {10} into {10, 10, 10}, while going from 3 to 1 keeps just the first entry.
      for (uint16_t i = 0; i < d.samplesPerPixel; ++i) resized[i] = i < before ? (*values)[i] : first;
    }
    // The old array goes even when the allocation failed. The slot is then null, which readers can
    // test for, rather than an array too short for the new count.
    _TIFFfree(*values);
    *values = resized;
  }
  return kSetStored;
}

int SetRowsPerStrip(TIFF* tif, const TagRow& row, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint32_t v = va_arg(*ap, uint32_t);
  if (v == 0) return BadValue(tif, row.tag, v);
  d.rowsPerStrip = v;
  // Without explicit tile dimensions, a strip is described as a tile as wide as the image. The
  // width is taken as it stands, so ImageWidth should be set earlier.
  if (!FieldSet(tif, FIELD_BIT_TILE_DIMENSIONS)) {
    d.tileLength = v;
    d.tileWidth = d.imageWidth;
  }
  return kSetStored;
}

int SetTransferFunction(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint32_t n = EntriesPerColour(d);
  const int arrays = TransferCount(d);
  bool ok = true;
  // The number of pointers read follows from the samples and extra samples now in the record, so
  // both have to be set first and the caller must pass just as many. Reading stops at the first
  // failure.
  for (int i = 0; i < arrays && ok; ++i) ok = SetArray(tif, &d.transferFunction[i], va_arg(*ap, uint16_t*), n);
  return ok ? kSetStored : kSetRefused;
}

int SetColorMap(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  // The length is not passed by the caller but derived from the current depth: at 8 bits each of
  // the three arrays must hold 256 entries.
  const uint32_t n = EntriesPerColour(d);
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) ok = SetArray(tif, &d.colorMap[i], va_arg(*ap, uint16_t*), n);
  return ok ? kSetStored : kSetRefused;
}

int SetTileSize(TIFF* tif, const TagRow& row, va_list* ap) {
  const uint32_t v = va_arg(*ap, uint32_t);
  // TIFF requires tile sides to be multiples of 16. A file opened only for reading is accepted
  // with a warning so that it can still be read, but nothing with such a size may be written.
  if (v % 16 != 0) {
    if (tif->openMode != kModeReadOnly) return BadValue(tif, row.tag, v);
    TIFFWarningExt(tif->clientData, tif->fileName,
                   row.tag == TIFF_TAG_TILE_WIDTH ? "Nonstandard tile width %d, convert file"
                                                  : "Nonstandard tile length %d, convert file",
                   static_cast<int>(v));
  }
  *SlotOf<uint32_t>(tif->dir, row) = v;
  // Either tile dimension is enough to mark the image as tiled.
  tif->flags |= HF_TILED;
  return kSetStored;
}

int SetTileDepth(TIFF* tif, const TagRow& row, va_list* ap) {
  const uint32_t v = va_arg(*ap, uint32_t);
  if (v == 0) return BadValue(tif, row.tag, v);
  tif->dir.tileDepth = v;
  return kSetStored;
}

int SetSubIFD(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  if (tif->flags & HF_IN_SUBIFD) {
    TIFFErrorExt(tif->clientData, "_TIFFVSetField", "%s: Sorry, cannot nest SubIFDs", tif->fileName);
    return kSetRefused;
  }
  const uint16_t n = NextUInt16(ap);
  const uint64_t* offsets = va_arg(*ap, const uint64_t*);
  // An empty list is a valid value here, but SetArray would refuse it, so it is stored by clearing
  // the slot.
  if (n == 0) {
    _TIFFfree(d.subIFDOffsets);
    d.subIFDOffsets = nullptr;
    d.subIFDCount = 0;
    return kSetStored;
  }
  const bool ok = SetArray(tif, &d.subIFDOffsets, offsets, n);
  // The count drops to 0 on failure, so that it never promises offsets behind a null pointer.
  d.subIFDCount = ok ? n : 0;
  return ok ? kSetStored : kSetRefused;
}

int SetInkNames(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint16_t len = NextUInt16(ap);
  const char* names = va_arg(*ap, const char*);
  int found = 0;
  uint16_t used = 0;
  if (names != nullptr) {
    // The names lie end to end, each closed by a zero byte, and one is needed per sample. With 2
    // samples and the 8 bytes "C\0M\0junk", two names are found and used becomes 4, so the
    // trailing bytes are not stored.
    for (uint16_t i = 0; i < len && found < d.samplesPerPixel; ++i) {
      if (names[i] == '\0') {
        ++found;
        used = static_cast<uint16_t>(i + 1);
      }
    }
  }
  if (found < d.samplesPerPixel) {
    TIFFErrorExt(tif->clientData, "TIFFSetField", "%s: Invalid InkNames value; expecting %d names, found %d",
                 tif->fileName, d.samplesPerPixel, found);
    return kSetRefused;
  }
  const bool ok = SetArray(tif, &d.inkNames, names, used);
  d.inkNamesLength = ok ? used : 0;
  return ok ? kSetStored : kSetRefused;
}

int SetExtraSamples(TIFF* tif, const TagRow& row, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint16_t n = NextUInt16(ap);
  const uint16_t* kinds = va_arg(*ap, const uint16_t*);
  if (n > d.samplesPerPixel || (n > 0 && kinds == nullptr)) return BadValue(tif, row.tag, n);
  // Room for 1024 kinds on the stack, so the heap is needed only for longer lists. Every way out
  // below has to free the copy when it is not this buffer.
  uint16_t fixed[0x10000 / 64];
  uint16_t* copy = n <= sizeof(fixed) / sizeof(fixed[0])
                       ? fixed
                       : static_cast<uint16_t*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(uint16_t))));
  if (copy == nullptr) return kSetRefused;
  for (uint16_t i = 0; i < n; ++i) {
    uint16_t v = kinds[i];
    // The value 999 is accepted as another code for unassociated alpha. The replacement goes into
    // a copy because the caller's array is const.
    if (v == 999) v = TIFF_EXTRA_UNASSOC_ALPHA;
    if (v > 2) {
      if (copy != fixed) _TIFFfree(copy);
      return BadValue(tif, row.tag, n);
    }
    copy[i] = v;
  }
  bool ok = true;
  // No extra samples is a valid setting that SetArray would refuse, so the slot is cleared
  // directly.
  if (n == 0) {
    _TIFFfree(d.extraSampleKinds);
    d.extraSampleKinds = nullptr;
  } else {
    ok = SetArray(tif, &d.extraSampleKinds, copy, n);
  }
  if (copy != fixed) _TIFFfree(copy);
  d.extraSampleCount = ok ? n : 0;
  return ok ? kSetStored : kSetRefused;
}

int SetSampleFormat(TIFF* tif, const TagRow& row, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  if (!TakeRanged(tif, row, ap, &d.sampleFormat)) return kSetRefused;
  const unsigned v = d.sampleFormat;
  // A complex sample is two numbers of half the width, and each half must be swapped by itself:
  // 32-bit complex integers swap as two 16-bit units, 64-bit complex samples as two 32-bit units.
  // This adjusts the hook chosen by SetBitsPerSample, so the depth must be set before the format.
  if (v == TIFF_SAMPLE_FORMAT_COMPLEXINT && d.bitsPerSample == 32 && tif->postDecode == PostDecodeSwab32)
    tif->postDecode = PostDecodeSwab16;
  else if ((v == TIFF_SAMPLE_FORMAT_COMPLEXINT || v == TIFF_SAMPLE_FORMAT_COMPLEXIEEEFP) && d.bitsPerSample == 64 &&
           tif->postDecode == PostDecodeSwab64)
    tif->postDecode = PostDecodeSwab32;
  return kSetStored;
}

int SetSampleExtremes(TIFF* tif, const TagRow& row, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  double** slot = SlotOf<double*>(d, row);
  // The per-sample flag decides the argument's type: a pointer to one double per sample when it is
  // on, a single double when it is off. Callers must therefore switch the mode through
  // SetPerSample before passing an array.
  const bool ok = (tif->flags & HF_PER_SAMPLE) ? SetArray(tif, slot, va_arg(*ap, const double*), d.samplesPerPixel)
                                               : SetDoubleArrayFill(tif, slot, va_arg(*ap, double), d.samplesPerPixel);
  return ok ? kSetStored : kSetRefused;
}

int SetFloatArray(TIFF* tif, const TagRow& row, va_list* ap) {
  // The caller passes no length; it must supply as many floats as the table row's write count
  // says.
  const bool ok = SetArray(tif, SlotOf<float*>(tif->dir, row), va_arg(*ap, const float*),
                           static_cast<uint64_t>(row.writeCount));
  return ok ? kSetStored : kSetRefused;
}

// Translates the older on/off tag into the extra-sample fields: a nonzero value becomes one
// associated-alpha sample. GetMatteing works the answer out again from those same fields.
int SetMatteing(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  const uint16_t v = NextUInt16(ap);
  d.extraSampleCount = v != 0 ? 1 : 0;
  if (v == 0) return kSetStored;
  const uint16_t assoc = TIFF_EXTRA_ASSOC_ALPHA;
  return SetArray(tif, &d.extraSampleKinds, &assoc, 1) ? kSetStored : kSetRefused;
}

int SetDataType(TIFF* tif, const TagRow& row, va_list* ap) {
  const unsigned v = NextUInt16(ap);
  // The old tag numbers its types differently from SampleFormat, so its value serves as an index:
  // 0 is void, 1 signed, 2 unsigned and 3 floating point. GetDataType maps them back.
  static const uint16_t kFormats[] = {TIFF_SAMPLE_FORMAT_VOID, TIFF_SAMPLE_FORMAT_INT, TIFF_SAMPLE_FORMAT_UINT,
                                      TIFF_SAMPLE_FORMAT_IEEEFP};
  if (v > 3) return BadValue(tif, row.tag, v);
  tif->dir.sampleFormat = kFormats[v];
  return kSetStored;
}

int SetPerSample(TIFF* tif, const TagRow&, va_list* ap) {
  const int v = NextUInt16(ap);
  if (v == 1) {
    tif->flags |= HF_PER_SAMPLE;
  } else {
    tif->flags &= ~HF_PER_SAMPLE;
  }
  // This is a mode of the handle and not a value of the file, so the dispatcher neither sets a
  // presence bit nor marks the directory dirty.
  return kSetStoredNoBit;
}

// ---- Get steps ----

int GetTransferFunction(TIFF* tif, const TagRow&, va_list* ap) {
  const TIFFDirValues& d = tif->dir;
  *va_arg(*ap, uint16_t**) = d.transferFunction[0];
  // The second and third output pointers are read only for images with more than one colour
  // sample, so the caller must pass three in that case.
  if (d.samplesPerPixel - d.extraSampleCount > 1) {
    *va_arg(*ap, uint16_t**) = d.transferFunction[1];
    *va_arg(*ap, uint16_t**) = d.transferFunction[2];
  }
  return 1;
}

int GetColorMap(TIFF* tif, const TagRow&, va_list* ap) {
  for (uint16_t* colour : tif->dir.colorMap) *va_arg(*ap, uint16_t**) = colour;
  return 1;
}

int GetSubIFD(TIFF* tif, const TagRow&, va_list* ap) {
  *va_arg(*ap, uint16_t*) = tif->dir.subIFDCount;
  *va_arg(*ap, uint64_t**) = tif->dir.subIFDOffsets;
  return 1;
}

int GetExtraSamples(TIFF* tif, const TagRow&, va_list* ap) {
  *va_arg(*ap, uint16_t*) = tif->dir.extraSampleCount;
  *va_arg(*ap, uint16_t**) = tif->dir.extraSampleKinds;
  return 1;
}

int GetSampleExtremes(TIFF* tif, const TagRow& row, va_list* ap) {
  const TIFFDirValues& d = tif->dir;
  const double* values = *SlotOf<double*>(d, row);
  // In per-sample mode the stored array itself goes out, and the caller must pass a pointer to a
  // pointer instead of a pointer to a double.
  if (tif->flags & HF_PER_SAMPLE) {
    *va_arg(*ap, const double**) = values;
    return 1;
  }
  if (values == nullptr) return 0;
  const bool smallest = row.tag == TIFF_TAG_SMIN_SAMPLE_VALUE;
  double v = values[0];
  for (uint16_t i = 1; i < d.samplesPerPixel; ++i) {
    // Reduces the array to one figure for the whole image: {3, 1, 2} gives 1 for the minimum tag
    // and 3 for the maximum tag.
    if (smallest ? values[i] < v : values[i] > v) v = values[i];
  }
  *va_arg(*ap, double*) = v;
  return 1;
}

int GetMatteing(TIFF* tif, const TagRow&, va_list* ap) {
  const TIFFDirValues& d = tif->dir;
  *va_arg(*ap, uint16_t*) =
      (d.extraSampleCount == 1 && d.extraSampleKinds != nullptr && d.extraSampleKinds[0] == 1) ? 1 : 0;
  return 1;
}

int GetDataType(TIFF* tif, const TagRow&, va_list* ap) {
  switch (tif->dir.sampleFormat) {
    case TIFF_SAMPLE_FORMAT_UINT: *va_arg(*ap, uint16_t*) = 2; break;
    case TIFF_SAMPLE_FORMAT_INT: *va_arg(*ap, uint16_t*) = 1; break;
    case TIFF_SAMPLE_FORMAT_IEEEFP: *va_arg(*ap, uint16_t*) = 3; break;
    case TIFF_SAMPLE_FORMAT_VOID: *va_arg(*ap, uint16_t*) = 0; break;
    default: break;
  }
  return 1;
}

// ---- Defaults of TIFFGetFieldDefaulted ----

// The record holds these values (set-up defaults included), so the plain
// getter answers for them.
int DefaultFromRecord(TIFF* tif, const TagRow& row, va_list* ap) { return _TIFFVGetField(tif, row.tag, *ap); }

int DefaultTransferFunction(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  // At 30 bits a curve would take 2^31 bytes, one more than a signed 32-bit size can express. At
  // 29 bits it takes 2^30, which still fits.
  if (d.bitsPerSample >= 30) return 0;
  const uint32_t n = 1u << d.bitsPerSample;
  const int arrays = d.samplesPerPixel - d.extraSampleCount >= 2 ? 3 : 1;
  // The curves stay in the record, so later calls reuse them and TIFFFreeDirectory releases them.
  // The presence bit is not set, so TIFFGetField still reports the tag as unset.
  if (d.transferFunction[0] == nullptr && !BuildTransferCurves(tif, n, arrays)) return 0;
  *va_arg(*ap, uint16_t**) = d.transferFunction[0];
  if (arrays == 3) {
    *va_arg(*ap, uint16_t**) = d.transferFunction[1];
    *va_arg(*ap, uint16_t**) = d.transferFunction[2];
  }
  return 1;
}

int DefaultWhitePoint(TIFF*, const TagRow&, va_list* ap) {
  // Handed out as float* by the interface, but never written through: shared
  // read-only by every handle on every thread.
  static const float white[2] = {0.345742f, 0.358560f};
  *va_arg(*ap, float**) = const_cast<float*>(white);
  return 1;
}

int DefaultInkSet(TIFF*, const TagRow&, va_list* ap) {
  *va_arg(*ap, uint16_t*) = 1;
  return 1;
}

int DefaultNumberOfInks(TIFF*, const TagRow&, va_list* ap) {
  *va_arg(*ap, uint16_t*) = 4;
  return 1;
}

int DefaultDotRange(TIFF* tif, const TagRow&, va_list* ap) {
  // The range runs from 0 to the largest sample value: 8 bits give 0 and 255. From 16 bits on the
  // upper end is held at 65535, the most the uint16_t result can carry.
  const uint16_t bits = tif->dir.bitsPerSample;
  *va_arg(*ap, uint16_t*) = 0;
  *va_arg(*ap, uint16_t*) = static_cast<uint16_t>(bits < 16 ? (1u << bits) - 1 : 0xFFFF);
  return 1;
}

int DefaultYCbCrCoefficients(TIFF*, const TagRow&, va_list* ap) {
  // Static and shared between handles, so callers must treat the array as read-only although it is
  // handed out as float*.
  static const float coefficients[3] = {0.299f, 0.587f, 0.114f};
  *va_arg(*ap, float**) = const_cast<float*>(coefficients);
  return 1;
}

int DefaultRefBlackWhite(TIFF* tif, const TagRow&, va_list* ap) {
  TIFFDirValues& d = tif->dir;
  // Built on first request and then kept in the record, so the pointer remains valid after the
  // call and the directory frees it.
  if (d.refBlackWhite == nullptr) {
    d.refBlackWhite = static_cast<float*>(_TIFFmalloc(6 * sizeof(float)));
    if (d.refBlackWhite == nullptr) return 0;
    if (d.photometric == TIFF_PHOTOMETRIC_YCBCR) {
      // Luma spans 0 to 255, while both chroma components have their zero point at 128.
      const float ycc[6] = {0, 255, 128, 255, 128, 255};
      std::memcpy(d.refBlackWhite, ycc, sizeof(ycc));
    } else {
      // The white level is the largest sample value, so 8 bits give 0, 255 for each of the three
      // components. Depths of 32 bits and more share one constant, which avoids shifting by the
      // full width of the type or beyond.
      float m = d.bitsPerSample < 32 ? static_cast<float>((1ull << d.bitsPerSample) - 1) : 4294967295.0f;
      const float other[6] = {0, m, 0, m, 0, m};
      std::memcpy(d.refBlackWhite, other, sizeof(other));
    }
  }
  *va_arg(*ap, float**) = d.refBlackWhite;
  return 1;
}

}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
  const TagRow* row = FindTagRow(tag);
  va_list args;
  // The helpers take a va_list*. On platforms where va_list is an array type, a parameter of that
  // type decays to a pointer and its address has the wrong type, so a local copy is made.
  va_copy(args, ap);
  int outcome;
  // A row's own set step wins, then the plain scalar store. Everything else, including tags
  // without a row, goes to the custom list.
  if (row != nullptr && row->set != nullptr) {
    outcome = row->set(tif, *row, &args);
  } else if (row != nullptr && IsScalar(row->slot)) {
    outcome = StoreSlot(tif, *row, &args);
  } else {
    outcome = SetCustomValue(tif, tag, &args) ? kSetStored : kSetRefused;
  }
  va_end(args);
  if (outcome == kSetRefused) return 0;
  // The presence bit and the dirty mark follow only a full store. A step that returns
  // kSetStoredNoBit succeeds without either.
  if (outcome == kSetStored) {
    const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
    if (fip != nullptr) SetFieldBit(tif, fip->fieldBit);
    tif->flags |= HF_DIRTY_DIRECTORY;
  }
  return 1;
}

int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
  const TagRow* row = FindTagRow(tag);
  va_list args;
  va_copy(args, ap);
  int r;
  if (row != nullptr && row->get != nullptr) {
    r = row->get(tif, *row, &args);
  } else if (row != nullptr && row->slot != Slot::kNone) {
    // Unlike the set side, this path also covers pointer slots, because handing out an existing
    // array needs no copy.
    r = LoadSlot(tif, *row, &args);
  } else {
    r = GetCustomValue(tif, tag, &args);
  }
  va_end(args);
  return r;
}

int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr) {
    TIFFErrorExt(tif->clientData, "TIFFSetField", "%s: Unknown %stag %u", tif->fileName,
                 tag > 0xFFFF ? "pseudo-" : "", static_cast<unsigned>(tag));
    return 0;
  }
  // Once data has been written, a changed tag could contradict it, so only fields described as
  // changeable pass. ImageLength is exempt, which lets an image grow while it is being written.
  if ((tif->flags & HF_HAS_WRITTEN) && tag != TIFF_TAG_IMAGE_LENGTH && !fip->okToChange) {
    TIFFErrorExt(tif->clientData, "TIFFSetField", "%s: Cannot modify tag \"%s\" while writing", tif->fileName,
                 fip->name);
    return 0;
  }
  // Goes through the handle's method table instead of calling _TIFFVSetField directly, so a
  // handler installed there sees the tag first.
  return tif->tagMethods.setField(tif, tag, ap);
}

int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  int r = TIFFVSetField(tif, tag, ap);
  va_end(ap);
  return r;
}

int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr) return 0;
  // Pseudo-tags above 0xFFFF skip the presence test, since setting one need not leave a bit
  // behind, as SetPerSample shows.
  if (tag <= 0xFFFF && !FieldSet(tif, fip->fieldBit)) return 0;
  return tif->tagMethods.getField(tif, tag, ap);
}

int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  int r = TIFFVGetField(tif, tag, ap);
  va_end(ap);
  return r;
}

int TIFFVGetFieldDefaulted(TIFF* tif, uint32_t tag, va_list ap) {
  va_list copy;
  // The first lookup may use up arguments, so it works on a copy, and the fallback below starts
  // again from the caller's first output pointer.
  va_copy(copy, ap);
  int r = TIFFVGetField(tif, tag, copy);
  va_end(copy);
  if (r) return 1;
  const TagRow* row = FindTagRow(tag);
  va_list args;
  va_copy(args, ap);
  // With no fallback and a tag other than Predictor, r is still 0 from the failed lookup and the
  // output is left untouched.
  if (row != nullptr && row->fallback != nullptr) {
    r = row->fallback(tif, *row, &args);
  } else if (tag == TIFF_TAG_PREDICTOR) {
    r = DefaultPredictor(tif, &args);
  }
  va_end(args);
  return r;
}

int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  int r = TIFFVGetFieldDefaulted(tif, tag, ap);
  va_end(ap);
  return r;
}

int TIFFUnsetField(TIFF* tif, uint32_t tag) {
  const TIFFFieldDesc* fip = TIFFFieldWithTag(tif, tag);
  if (fip == nullptr) return 0;
  TIFFDirValues& d = tif->dir;
  if (fip->fieldBit == FIELD_BIT_CUSTOM) {
    for (int i = 0; i < d.customValueCount; ++i) {
      if (d.customValues[i].field->tag == tag) {
        _TIFFfree(d.customValues[i].value);
        // Closes the gap and keeps the order of the rest. Moving an entry hands its value pointer
        // on, and the lowered count drops the duplicate left at the end, so no block is freed
        // twice.
        for (int j = i + 1; j < d.customValueCount; ++j) d.customValues[j - 1] = d.customValues[j];
        --d.customValueCount;
        break;
      }
    }
  } else {
    // Only the bit is cleared; an array behind the field stays in the record until it is replaced
    // or the directory is freed. Custom fields cannot be handled this way because they share one
    // bit.
    ClearFieldBit(tif, fip->fieldBit);
  }
  tif->flags |= HF_DIRTY_DIRECTORY;
  return 1;
}

void TIFFFreeDirectory(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  // Nulls each pointer after freeing it, so a second call finds nothing left to release.
  auto release = [](auto*& p) {
    _TIFFfree(p);
    p = nullptr;
  };
  release(d.sMinSampleValue);
  release(d.sMaxSampleValue);
  for (auto*& p : d.colorMap) release(p);
  release(d.extraSampleKinds);
  release(d.subIFDOffsets);
  release(d.inkNames);
  release(d.refBlackWhite);
  for (auto*& p : d.transferFunction) release(p);
  release(d.stripOffsets);
  release(d.stripByteCounts);
  // The values have to go before the list, which holds the only pointers to them.
  for (int i = 0; i < d.customValueCount; ++i) _TIFFfree(d.customValues[i].value);
  release(d.customValues);
  d.customValueCount = 0;
  d.fieldsSet[0] = 0;
  ClearFieldBit(tif, FIELD_BIT_YCBCR_SUBSAMPLING);
  ClearFieldBit(tif, FIELD_BIT_YCBCR_POSITIONING);
}

int TIFFDefaultDirectory(TIFF* tif) {
  // Whatever the directory still owns is released first, so that set-up never
  // leaks, whoever calls it.
  TIFFFreeDirectory(tif);
  _TIFFSetupFields(tif, _TIFFGetTiffFields());
  TIFFDirValues& d = tif->dir;
  // This wipes every pointer in the record, so it must come after the release above and before the
  // initial values are filled in.
  std::memset(&d, 0, sizeof(d));
  FillInitialValues(d);
  d.byteCountsSorted = 1;
  tif->postDecode = PostDecodeNone;
  ResetFieldCache(tif);
  // The methods are in place before the extender runs, so an extender can save and replace them.
  // TIFFSetField below also depends on them.
  tif->tagMethods.setField = _TIFFVSetField;
  tif->tagMethods.getField = _TIFFVGetField;
  tif->tagMethods.printDir = nullptr;
  CallTagExtender(tif);
  // Set through the normal path so that SetCompression also selects the matching codec, rather
  // than just storing the number.
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE);
  // The call above has marked the directory dirty, though the user has changed nothing yet, so the
  // mark is removed afterwards. The tiled flag may remain from the previous directory.
  tif->flags &= ~(HF_DIRTY_DIRECTORY | HF_TILED);
  return 1;
}

int TIFFCreateDirectory(TIFF* tif) {
  TIFFDefaultDirectory(tif);
  tif->currentDirOffset = 0;
  tif->nextDirOffset = 0;
  tif->currentOffset = 0;
  // The largest 32-bit value stands for no current row or strip, since 0 would be a real one.
  tif->currentRow = 0xFFFFFFFFu;
  tif->currentStrip = 0xFFFFFFFFu;
  // Returns 0 on completion, whereas TIFFDefaultDirectory returns 1, so callers must not take this
  // 0 for a failure.
  return 0;
}

}  // extern "C"
