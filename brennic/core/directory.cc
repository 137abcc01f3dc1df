// The in-memory directory: field access through the tag methods, custom
// (table-described) values, defaults and directory set-up and teardown.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/field_registry.h"
#include "core/handle.h"

namespace brennic::detail {
namespace {

const char* FieldName(const TIFFFieldDesc* fip) {
  return fip != nullptr && fip->name != nullptr ? fip->name : "Unknown";
}

// Copies n elements of `size` bytes into a fresh array owned by the directory.
template <typename T>
bool SetArray(TIFF* tif, T** slot, const T* src, uint64_t n) {
  if (*slot != nullptr) {
    _TIFFfree(*slot);
    *slot = nullptr;
  }
  if (src == nullptr || n == 0 || n > 0x7FFFFFFFu / sizeof(T)) return false;
  auto* dst = static_cast<T*>(TIFFCheckedMalloc(tif, static_cast<int32_t>(n),
                                                static_cast<int32_t>(sizeof(T)), "for field array"));
  if (dst == nullptr) return false;
  std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
  *slot = dst;
  return true;
}

bool SetDoubleArrayFill(TIFF* tif, double** slot, double v, uint16_t n) {
  _TIFFfree(*slot);
  *slot = static_cast<double*>(TIFFCheckedMalloc(tif, n, sizeof(double), "for field array"));
  if (*slot == nullptr) return false;
  for (uint16_t i = 0; i < n; ++i) (*slot)[i] = v;
  return true;
}

bool IsPairTag(uint32_t tag) {
  return tag == TIFF_TAG_PAGE_NUMBER || tag == TIFF_TAG_HALFTONE_HINTS || tag == TIFF_TAG_DOT_RANGE ||
         tag == TIFF_TAG_YCBCR_SUBSAMPLING;
}

bool IsFixedCount(int count) { return count > 0; }

void ChoosePostDecode(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
  if (!IsSwapped(tif)) return;
  switch (d.bitsPerSample) {
    case 8: tif->postDecode = PostDecodeNone; break;
    case 16: tif->postDecode = PostDecodeSwab16; break;
    case 24: tif->postDecode = PostDecodeSwab24; break;
    case 32: tif->postDecode = PostDecodeSwab32; break;
    case 64:
    case 128: tif->postDecode = PostDecodeSwab64; break;
    default: break;
  }
}

int SetCustomValue(TIFF* tif, uint32_t tag, va_list ap) {
  static const char kModule[] = "_TIFFVSetField";
  TIFFDirValues& d = tif->dir;
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr || fip->fieldBit != FIELD_BIT_CUSTOM) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Invalid %stag \"%s\" (not supported by codec)", tif->fileName,
                 tag > 0xFFFF ? "pseudo-" : "", FieldName(fip));
    return 0;
  }
  int elem = TIFFDataStoreSize(fip->type);
  if (elem == 0) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Bad field type %d for \"%s\"", tif->fileName, fip->type,
                 fip->name);
    return 0;
  }
  TIFFCustomValue* tv = nullptr;
  for (int i = 0; i < d.customValueCount; ++i) {
    if (d.customValues[i].field->tag == tag) {
      tv = &d.customValues[i];
      _TIFFfree(tv->value);
      tv->value = nullptr;
      tv->count = 0;
      break;
    }
  }
  if (tv == nullptr) {
    auto* grown = static_cast<TIFFCustomValue*>(_TIFFrealloc(
        d.customValues, static_cast<int32_t>(sizeof(TIFFCustomValue) * (d.customValueCount + 1))));
    if (grown == nullptr) {
      TIFFErrorExt(tif->clientData, kModule, "%s: Failed to allocate space for list of custom values",
                   tif->fileName);
      return 0;
    }
    d.customValues = grown;
    tv = &d.customValues[d.customValueCount++];
    tv->field = fip;
    tv->value = nullptr;
    tv->count = 0;
  }
  tv->field = fip;

  if (fip->type == TIFF_TYPE_ASCII) {
    uint32_t len;
    const char* text;
    if (fip->passCount) {
      len = va_arg(ap, uint32_t);
      text = va_arg(ap, const char*);
    } else {
      text = va_arg(ap, const char*);
      len = text != nullptr ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
    }
    if (text == nullptr || len == 0 || len > 0x7FFFFFFFu) {
      TIFFErrorExt(tif->clientData, kModule, "%s: Null count for \"%s\" (type %d, writecount %d, passcount %d)",
                   tif->fileName, fip->name, fip->type, fip->writeCount, fip->passCount);
      return 0;
    }
    tv->value = TIFFCheckedMalloc(tif, static_cast<int32_t>(len), 1, "custom tag binary object");
    if (tv->value == nullptr) return 0;
    std::memcpy(tv->value, text, len);
    // A text taken with its count keeps a terminator, so readers can treat it
    // as a C string whatever the file held.
    tv->count = static_cast<int>(len);
    return 1;
  }

  uint32_t count;
  if (fip->passCount) {
    count = fip->writeCount == COUNT_VARIABLE_LONG || fip->readCount == COUNT_VARIABLE_LONG
                ? va_arg(ap, uint32_t)
                : static_cast<uint32_t>(va_arg(ap, int));
  } else if (fip->writeCount == COUNT_VARIABLE || fip->writeCount == COUNT_VARIABLE_LONG) {
    count = 1;
  } else if (fip->writeCount == COUNT_PER_SAMPLE) {
    count = d.samplesPerPixel;
  } else {
    count = static_cast<uint32_t>(fip->writeCount);
  }
  if (count == 0 || count > 0x7FFFFFFFu / static_cast<uint32_t>(elem)) {
    TIFFErrorExt(tif->clientData, kModule, "%s: Null count for \"%s\" (type %d, writecount %d, passcount %d)",
                 tif->fileName, fip->name, fip->type, fip->writeCount, fip->passCount);
    return 0;
  }
  tv->value = TIFFCheckedMalloc(tif, static_cast<int32_t>(count), elem, "custom tag binary object");
  if (tv->value == nullptr) return 0;
  tv->count = static_cast<int>(count);

  bool by_value = IsPairTag(tag) || (!fip->passCount && IsFixedCount(fip->writeCount) && count == 1);
  if (by_value) {
    auto* out = static_cast<uint8_t*>(tv->value);
    for (uint32_t i = 0; i < count; ++i, out += elem) {
      switch (fip->type) {
        case TIFF_TYPE_BYTE:
        case TIFF_TYPE_UNDEFINED: {
          uint8_t v = static_cast<uint8_t>(va_arg(ap, int));
          std::memcpy(out, &v, 1);
          break;
        }
        case TIFF_TYPE_SBYTE: {
          int8_t v = static_cast<int8_t>(va_arg(ap, int));
          std::memcpy(out, &v, 1);
          break;
        }
        case TIFF_TYPE_SHORT: {
          uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
          std::memcpy(out, &v, 2);
          break;
        }
        case TIFF_TYPE_SSHORT: {
          int16_t v = static_cast<int16_t>(va_arg(ap, int));
          std::memcpy(out, &v, 2);
          break;
        }
        case TIFF_TYPE_LONG:
        case TIFF_TYPE_SLONG:
        case TIFF_TYPE_IFD: {
          uint32_t v = va_arg(ap, uint32_t);
          std::memcpy(out, &v, 4);
          break;
        }
        case TIFF_TYPE_RATIONAL:
        case TIFF_TYPE_SRATIONAL:
        case TIFF_TYPE_FLOAT: {
          float v = NarrowToFloat(va_arg(ap, double));
          std::memcpy(out, &v, 4);
          break;
        }
        case TIFF_TYPE_DOUBLE: {
          double v = va_arg(ap, double);
          std::memcpy(out, &v, 8);
          break;
        }
        case TIFF_TYPE_LONG8:
        case TIFF_TYPE_SLONG8:
        case TIFF_TYPE_IFD8: {
          uint64_t v = va_arg(ap, uint64_t);
          std::memcpy(out, &v, 8);
          break;
        }
        default:
          std::memset(tv->value, 0, static_cast<size_t>(count) * static_cast<size_t>(elem));
          return 0;
      }
    }
  } else {
    const void* src = va_arg(ap, const void*);
    if (src == nullptr) return 0;
    std::memcpy(tv->value, src, static_cast<size_t>(count) * static_cast<size_t>(elem));
  }
  return 1;
}

int GetCustomValue(TIFF* tif, uint32_t tag, va_list ap) {
  TIFFDirValues& d = tif->dir;
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr || fip->fieldBit != FIELD_BIT_CUSTOM) {
    TIFFErrorExt(tif->clientData, "_TIFFVGetField", "%s: Invalid %stag \"%s\" (not supported by codec)",
                 tif->fileName, tag > 0xFFFF ? "pseudo-" : "", FieldName(fip));
    return 0;
  }
  const TIFFCustomValue* tv = nullptr;
  for (int i = 0; i < d.customValueCount; ++i) {
    if (d.customValues[i].field->tag == tag) {
      tv = &d.customValues[i];
      break;
    }
  }
  if (tv == nullptr) return 0;
  if (fip->passCount) {
    if (fip->readCount == COUNT_VARIABLE_LONG) {
      *va_arg(ap, uint32_t*) = static_cast<uint32_t>(tv->count);
    } else {
      *va_arg(ap, uint16_t*) = static_cast<uint16_t>(tv->count);
    }
    *va_arg(ap, void**) = tv->value;
    return 1;
  }
  bool by_value = IsPairTag(tag) ||
                  (fip->type != TIFF_TYPE_ASCII && IsFixedCount(fip->readCount) && tv->count == 1);
  if (!by_value) {
    *va_arg(ap, void**) = tv->value;
    return 1;
  }
  const int elem = TIFFDataStoreSize(fip->type);
  const auto* in = static_cast<const uint8_t*>(tv->value);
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
          std::memcpy(va_arg(ap, float*), in, 4);
        }
        break;
      case TIFF_TYPE_DOUBLE:
      case TIFF_TYPE_LONG8:
      case TIFF_TYPE_SLONG8:
      case TIFF_TYPE_IFD8: std::memcpy(va_arg(ap, uint64_t*), in, 8); break;
      default: return 0;
    }
  }
  return 1;
}

bool BadValue(TIFF* tif, uint32_t tag, unsigned value) {
  TIFFErrorExt(tif->clientData, "_TIFFVSetField", "%s: Bad value %u for \"%s\" tag", tif->fileName, value,
               FieldName(TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE)));
  return false;
}

uint32_t EntriesPerColour(const TIFFDirValues& d) {
  return d.bitsPerSample < 31 ? (1u << d.bitsPerSample) : 0;
}

int TransferCount(const TIFFDirValues& d) {
  return d.samplesPerPixel - d.extraSampleCount > 1 ? 3 : 1;
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

extern "C" {

int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
  TIFFDirValues& d = tif->dir;
  bool ok = true;
  bool set_bit = true;
  // A uint16 value that must lie in [lo, hi].
  auto ranged = [&](uint16_t* slot, unsigned lo, unsigned hi) {
    unsigned v = static_cast<uint16_t>(va_arg(ap, int));
    if (v < lo || v > hi) return BadValue(tif, tag, v);
    *slot = static_cast<uint16_t>(v);
    return true;
  };
  switch (tag) {
    case TIFF_TAG_SUBFILE_TYPE: d.subfileType = va_arg(ap, uint32_t); break;
    case TIFF_TAG_IMAGE_WIDTH: d.imageWidth = va_arg(ap, uint32_t); break;
    case TIFF_TAG_IMAGE_LENGTH: d.imageLength = va_arg(ap, uint32_t); break;
    case TIFF_TAG_IMAGE_DEPTH: d.imageDepth = va_arg(ap, uint32_t); break;
    case TIFF_TAG_BITS_PER_SAMPLE: {
      const uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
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
        ClearFieldBit(tif, FIELD_BIT_COLOR_MAP);
        ClearFieldBit(tif, FIELD_BIT_TRANSFER_FUNCTION);
      }
      d.bitsPerSample = v;
      ChoosePostDecode(tif);
      break;
    }
    case TIFF_TAG_COMPRESSION: {
      uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
      if (FieldSet(tif, FIELD_BIT_COMPRESSION)) {
        if (d.compression == v) break;
        tif->cleanupHook(tif);
        tif->flags &= ~HF_CODER_READY;
      }
      if (!SelectCodec(tif, v)) return 0;
      d.compression = v;
      break;
    }
    case TIFF_TAG_PHOTOMETRIC: d.photometric = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFF_TAG_THRESHHOLDING: d.thresholding = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFF_TAG_MIN_SAMPLE_VALUE: d.minSampleValue = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFF_TAG_MAX_SAMPLE_VALUE: d.maxSampleValue = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFF_TAG_YCBCR_POSITIONING: d.ycbcrPositioning = static_cast<uint16_t>(va_arg(ap, int)); break;
    case TIFF_TAG_FILL_ORDER:
      if (!ranged(&d.fillOrder, 1, 2)) return 0;
      break;
    case TIFF_TAG_ORIENTATION:
      if (!ranged(&d.orientation, 1, 8)) return 0;
      break;
    case TIFF_TAG_SAMPLES_PER_PIXEL: {
      const uint16_t before = d.samplesPerPixel;
      if (!ranged(&d.samplesPerPixel, 1, 65535)) return 0;
      // Per-sample values follow the new count, so that they never hold
      // fewer entries than the samples they describe.
      for (double** values : {&d.sMinSampleValue, &d.sMaxSampleValue}) {
        if (*values == nullptr || before == d.samplesPerPixel) continue;
        const double first = (*values)[0];
        auto* resized = static_cast<double*>(
            TIFFCheckedMalloc(tif, d.samplesPerPixel, sizeof(double), "for per-sample values"));
        if (resized != nullptr) {
          for (uint16_t i = 0; i < d.samplesPerPixel; ++i) resized[i] = i < before ? (*values)[i] : first;
        }
        _TIFFfree(*values);
        *values = resized;
      }
      break;
    }
    case TIFF_TAG_ROWS_PER_STRIP: {
      uint32_t v = va_arg(ap, uint32_t);
      if (v == 0) return BadValue(tif, tag, v);
      d.rowsPerStrip = v;
      if (!FieldSet(tif, FIELD_BIT_TILE_DIMENSIONS)) {
        d.tileLength = v;
        d.tileWidth = d.imageWidth;
      }
      break;
    }
    case TIFF_TAG_X_RESOLUTION: d.xResolution = NarrowToFloat(va_arg(ap, double)); break;
    case TIFF_TAG_Y_RESOLUTION: d.yResolution = NarrowToFloat(va_arg(ap, double)); break;
    case TIFF_TAG_X_POSITION: d.xPosition = NarrowToFloat(va_arg(ap, double)); break;
    case TIFF_TAG_Y_POSITION: d.yPosition = NarrowToFloat(va_arg(ap, double)); break;
    case TIFF_TAG_PLANAR_CONFIG:
      if (!ranged(&d.planarConfig, 1, 2)) return 0;
      break;
    case TIFF_TAG_RESOLUTION_UNIT:
      if (!ranged(&d.resolutionUnit, 1, 3)) return 0;
      break;
    case TIFF_TAG_PAGE_NUMBER:
      d.pageNumber[0] = static_cast<uint16_t>(va_arg(ap, int));
      d.pageNumber[1] = static_cast<uint16_t>(va_arg(ap, int));
      break;
    case TIFF_TAG_HALFTONE_HINTS:
      d.halftoneHints[0] = static_cast<uint16_t>(va_arg(ap, int));
      d.halftoneHints[1] = static_cast<uint16_t>(va_arg(ap, int));
      break;
    case TIFF_TAG_YCBCR_SUBSAMPLING:
      d.ycbcrSubsampling[0] = static_cast<uint16_t>(va_arg(ap, int));
      d.ycbcrSubsampling[1] = static_cast<uint16_t>(va_arg(ap, int));
      break;
    case TIFF_TAG_TRANSFER_FUNCTION: {
      uint32_t n = EntriesPerColour(d);
      int arrays = TransferCount(d);
      for (int i = 0; i < arrays && ok; ++i) ok = SetArray(tif, &d.transferFunction[i], va_arg(ap, uint16_t*), n);
      break;
    }
    case TIFF_TAG_COLOR_MAP: {
      uint32_t n = EntriesPerColour(d);
      for (int i = 0; i < 3 && ok; ++i) ok = SetArray(tif, &d.colorMap[i], va_arg(ap, uint16_t*), n);
      break;
    }
    case TIFF_TAG_TILE_WIDTH:
    case TIFF_TAG_TILE_LENGTH: {
      uint32_t v = va_arg(ap, uint32_t);
      if (v % 16 != 0) {
        if (tif->openMode != kModeReadOnly) return BadValue(tif, tag, v);
        TIFFWarningExt(tif->clientData, tif->fileName,
                       tag == TIFF_TAG_TILE_WIDTH ? "Nonstandard tile width %d, convert file"
                                                  : "Nonstandard tile length %d, convert file",
                       static_cast<int>(v));
      }
      if (tag == TIFF_TAG_TILE_WIDTH) {
        d.tileWidth = v;
      } else {
        d.tileLength = v;
      }
      tif->flags |= HF_TILED;
      break;
    }
    case TIFF_TAG_TILE_DEPTH: {
      uint32_t v = va_arg(ap, uint32_t);
      if (v == 0) return BadValue(tif, tag, v);
      d.tileDepth = v;
      break;
    }
    case TIFF_TAG_SUBIFD: {
      if (tif->flags & HF_IN_SUBIFD) {
        TIFFErrorExt(tif->clientData, "_TIFFVSetField", "%s: Sorry, cannot nest SubIFDs", tif->fileName);
        return 0;
      }
      uint16_t n = static_cast<uint16_t>(va_arg(ap, int));
      const uint64_t* offsets = va_arg(ap, const uint64_t*);
      if (n == 0) {
        _TIFFfree(d.subIFDOffsets);
        d.subIFDOffsets = nullptr;
        d.subIFDCount = 0;
        break;
      }
      ok = SetArray(tif, &d.subIFDOffsets, offsets, n);
      d.subIFDCount = ok ? n : 0;
      break;
    }
    case TIFF_TAG_INK_NAMES: {
      uint16_t len = static_cast<uint16_t>(va_arg(ap, int));
      const char* names = va_arg(ap, const char*);
      int found = 0;
      uint16_t used = 0;
      if (names != nullptr) {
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
        return 0;
      }
      ok = SetArray(tif, &d.inkNames, names, used);
      d.inkNamesLength = ok ? used : 0;
      break;
    }
    case TIFF_TAG_EXTRA_SAMPLES: {
      uint16_t n = static_cast<uint16_t>(va_arg(ap, int));
      const uint16_t* kinds = va_arg(ap, const uint16_t*);
      if (n > d.samplesPerPixel || (n > 0 && kinds == nullptr)) return BadValue(tif, tag, n);
      uint16_t fixed[0x10000 / 64];
      uint16_t* copy = n <= sizeof(fixed) / sizeof(fixed[0])
                           ? fixed
                           : static_cast<uint16_t*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(uint16_t))));
      if (copy == nullptr) return 0;
      for (uint16_t i = 0; i < n; ++i) {
        uint16_t v = kinds[i];
        if (v == 999) v = TIFF_EXTRA_UNASSOC_ALPHA;
        if (v > 2) {
          if (copy != fixed) _TIFFfree(copy);
          return BadValue(tif, tag, n);
        }
        copy[i] = v;
      }
      if (n == 0) {
        _TIFFfree(d.extraSampleKinds);
        d.extraSampleKinds = nullptr;
      } else {
        ok = SetArray(tif, &d.extraSampleKinds, copy, n);
      }
      if (copy != fixed) _TIFFfree(copy);
      d.extraSampleCount = ok ? n : 0;
      break;
    }
    case TIFF_TAG_SAMPLE_FORMAT: {
      if (!ranged(&d.sampleFormat, 1, 6)) return 0;
      const unsigned v = d.sampleFormat;
      if (v == TIFF_SAMPLE_FORMAT_COMPLEXINT && d.bitsPerSample == 32 && tif->postDecode == PostDecodeSwab32)
        tif->postDecode = PostDecodeSwab16;
      else if ((v == TIFF_SAMPLE_FORMAT_COMPLEXINT || v == TIFF_SAMPLE_FORMAT_COMPLEXIEEEFP) &&
               d.bitsPerSample == 64 && tif->postDecode == PostDecodeSwab64)
        tif->postDecode = PostDecodeSwab32;
      break;
    }
    case TIFF_TAG_SMIN_SAMPLE_VALUE:
    case TIFF_TAG_SMAX_SAMPLE_VALUE: {
      double** slot = tag == TIFF_TAG_SMIN_SAMPLE_VALUE ? &d.sMinSampleValue : &d.sMaxSampleValue;
      if (tif->flags & HF_PER_SAMPLE) {
        ok = SetArray(tif, slot, va_arg(ap, const double*), d.samplesPerPixel);
      } else {
        ok = SetDoubleArrayFill(tif, slot, va_arg(ap, double), d.samplesPerPixel);
      }
      break;
    }
    case TIFF_TAG_REFERENCE_BLACK_WHITE: ok = SetArray(tif, &d.refBlackWhite, va_arg(ap, const float*), 6); break;
    case TIFF_TAG_MATTEING: {
      uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
      d.extraSampleCount = v != 0 ? 1 : 0;
      if (v != 0) {
        const uint16_t assoc = TIFF_EXTRA_ASSOC_ALPHA;
        ok = SetArray(tif, &d.extraSampleKinds, &assoc, 1);
      }
      break;
    }
    case TIFF_TAG_DATA_TYPE: {
      unsigned v = static_cast<uint16_t>(va_arg(ap, int));
      static const uint16_t kFormats[] = {4, 2, 1, 3};
      if (v > 3) return BadValue(tif, tag, v);
      d.sampleFormat = kFormats[v];
      break;
    }
    case TIFF_TAG_PER_SAMPLE: {
      int v = static_cast<uint16_t>(va_arg(ap, int));
      if (v == 1) {
        tif->flags |= HF_PER_SAMPLE;
      } else {
        tif->flags &= ~HF_PER_SAMPLE;
      }
      set_bit = false;
      break;
    }
    default:
      if (!SetCustomValue(tif, tag, ap)) return 0;
      break;
  }
  if (!ok) return 0;
  if (set_bit) {
    const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
    if (fip != nullptr) SetFieldBit(tif, fip->fieldBit);
    tif->flags |= HF_DIRTY_DIRECTORY;
  }
  return 1;
}

int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
  TIFFDirValues& d = tif->dir;
  switch (tag) {
    case TIFF_TAG_SUBFILE_TYPE: *va_arg(ap, uint32_t*) = d.subfileType; return 1;
    case TIFF_TAG_IMAGE_WIDTH: *va_arg(ap, uint32_t*) = d.imageWidth; return 1;
    case TIFF_TAG_IMAGE_LENGTH: *va_arg(ap, uint32_t*) = d.imageLength; return 1;
    case TIFF_TAG_IMAGE_DEPTH: *va_arg(ap, uint32_t*) = d.imageDepth; return 1;
    case TIFF_TAG_BITS_PER_SAMPLE: *va_arg(ap, uint16_t*) = d.bitsPerSample; return 1;
    case TIFF_TAG_COMPRESSION: *va_arg(ap, uint16_t*) = d.compression; return 1;
    case TIFF_TAG_PHOTOMETRIC: *va_arg(ap, uint16_t*) = d.photometric; return 1;
    case TIFF_TAG_THRESHHOLDING: *va_arg(ap, uint16_t*) = d.thresholding; return 1;
    case TIFF_TAG_FILL_ORDER: *va_arg(ap, uint16_t*) = d.fillOrder; return 1;
    case TIFF_TAG_ORIENTATION: *va_arg(ap, uint16_t*) = d.orientation; return 1;
    case TIFF_TAG_SAMPLES_PER_PIXEL: *va_arg(ap, uint16_t*) = d.samplesPerPixel; return 1;
    case TIFF_TAG_ROWS_PER_STRIP: *va_arg(ap, uint32_t*) = d.rowsPerStrip; return 1;
    case TIFF_TAG_MIN_SAMPLE_VALUE: *va_arg(ap, uint16_t*) = d.minSampleValue; return 1;
    case TIFF_TAG_MAX_SAMPLE_VALUE: *va_arg(ap, uint16_t*) = d.maxSampleValue; return 1;
    case TIFF_TAG_X_RESOLUTION: *va_arg(ap, float*) = d.xResolution; return 1;
    case TIFF_TAG_Y_RESOLUTION: *va_arg(ap, float*) = d.yResolution; return 1;
    case TIFF_TAG_X_POSITION: *va_arg(ap, float*) = d.xPosition; return 1;
    case TIFF_TAG_Y_POSITION: *va_arg(ap, float*) = d.yPosition; return 1;
    case TIFF_TAG_PLANAR_CONFIG: *va_arg(ap, uint16_t*) = d.planarConfig; return 1;
    case TIFF_TAG_RESOLUTION_UNIT: *va_arg(ap, uint16_t*) = d.resolutionUnit; return 1;
    case TIFF_TAG_YCBCR_POSITIONING: *va_arg(ap, uint16_t*) = d.ycbcrPositioning; return 1;
    case TIFF_TAG_TILE_WIDTH: *va_arg(ap, uint32_t*) = d.tileWidth; return 1;
    case TIFF_TAG_TILE_LENGTH: *va_arg(ap, uint32_t*) = d.tileLength; return 1;
    case TIFF_TAG_TILE_DEPTH: *va_arg(ap, uint32_t*) = d.tileDepth; return 1;
    case TIFF_TAG_SAMPLE_FORMAT: *va_arg(ap, uint16_t*) = d.sampleFormat; return 1;
    case TIFF_TAG_STRIP_OFFSETS:
    case TIFF_TAG_TILE_OFFSETS: *va_arg(ap, uint64_t**) = d.stripOffsets; return 1;
    case TIFF_TAG_STRIP_BYTE_COUNTS:
    case TIFF_TAG_TILE_BYTE_COUNTS: *va_arg(ap, uint64_t**) = d.stripByteCounts; return 1;
    case TIFF_TAG_PAGE_NUMBER:
      *va_arg(ap, uint16_t*) = d.pageNumber[0];
      *va_arg(ap, uint16_t*) = d.pageNumber[1];
      return 1;
    case TIFF_TAG_HALFTONE_HINTS:
      *va_arg(ap, uint16_t*) = d.halftoneHints[0];
      *va_arg(ap, uint16_t*) = d.halftoneHints[1];
      return 1;
    case TIFF_TAG_YCBCR_SUBSAMPLING:
      *va_arg(ap, uint16_t*) = d.ycbcrSubsampling[0];
      *va_arg(ap, uint16_t*) = d.ycbcrSubsampling[1];
      return 1;
    case TIFF_TAG_TRANSFER_FUNCTION:
      *va_arg(ap, uint16_t**) = d.transferFunction[0];
      if (d.samplesPerPixel - d.extraSampleCount > 1) {
        *va_arg(ap, uint16_t**) = d.transferFunction[1];
        *va_arg(ap, uint16_t**) = d.transferFunction[2];
      }
      return 1;
    case TIFF_TAG_COLOR_MAP:
      *va_arg(ap, uint16_t**) = d.colorMap[0];
      *va_arg(ap, uint16_t**) = d.colorMap[1];
      *va_arg(ap, uint16_t**) = d.colorMap[2];
      return 1;
    case TIFF_TAG_SUBIFD:
      *va_arg(ap, uint16_t*) = d.subIFDCount;
      *va_arg(ap, uint64_t**) = d.subIFDOffsets;
      return 1;
    case TIFF_TAG_INK_NAMES: *va_arg(ap, char**) = d.inkNames; return 1;
    case TIFF_TAG_EXTRA_SAMPLES:
      *va_arg(ap, uint16_t*) = d.extraSampleCount;
      *va_arg(ap, uint16_t**) = d.extraSampleKinds;
      return 1;
    case TIFF_TAG_SMIN_SAMPLE_VALUE:
    case TIFF_TAG_SMAX_SAMPLE_VALUE: {
      const double* values = tag == TIFF_TAG_SMIN_SAMPLE_VALUE ? d.sMinSampleValue : d.sMaxSampleValue;
      if (tif->flags & HF_PER_SAMPLE) {
        *va_arg(ap, const double**) = values;
        return 1;
      }
      if (values == nullptr) return 0;
      double v = values[0];
      for (uint16_t i = 1; i < d.samplesPerPixel; ++i) {
        if (tag == TIFF_TAG_SMIN_SAMPLE_VALUE ? values[i] < v : values[i] > v) v = values[i];
      }
      *va_arg(ap, double*) = v;
      return 1;
    }
    case TIFF_TAG_REFERENCE_BLACK_WHITE: *va_arg(ap, float**) = d.refBlackWhite; return 1;
    case TIFF_TAG_MATTEING:
      *va_arg(ap, uint16_t*) =
          (d.extraSampleCount == 1 && d.extraSampleKinds != nullptr && d.extraSampleKinds[0] == 1) ? 1 : 0;
      return 1;
    case TIFF_TAG_DATA_TYPE:
      switch (d.sampleFormat) {
        case 1: *va_arg(ap, uint16_t*) = 2; break;
        case 2: *va_arg(ap, uint16_t*) = 1; break;
        case 3: *va_arg(ap, uint16_t*) = 3; break;
        case 4: *va_arg(ap, uint16_t*) = 0; break;
        default: break;
      }
      return 1;
    default:
      return GetCustomValue(tif, tag, ap);
  }
}

int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
  const TIFFFieldDesc* fip = TIFFFindField(tif, tag, TIFF_TYPE_NOTYPE);
  if (fip == nullptr) {
    TIFFErrorExt(tif->clientData, "TIFFSetField", "%s: Unknown %stag %u", tif->fileName,
                 tag > 0xFFFF ? "pseudo-" : "", static_cast<unsigned>(tag));
    return 0;
  }
  if ((tif->flags & HF_HAS_WRITTEN) && tag != TIFF_TAG_IMAGE_LENGTH && !fip->okToChange) {
    TIFFErrorExt(tif->clientData, "TIFFSetField", "%s: Cannot modify tag \"%s\" while writing", tif->fileName,
                 fip->name);
    return 0;
  }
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
  va_copy(copy, ap);
  int r = TIFFVGetField(tif, tag, copy);
  va_end(copy);
  if (r) return 1;
  TIFFDirValues& d = tif->dir;
  switch (tag) {
    // The record holds these values (set-up defaults included), so the
    // plain getter answers for them.
    case TIFF_TAG_SUBFILE_TYPE:
    case TIFF_TAG_BITS_PER_SAMPLE:
    case TIFF_TAG_THRESHHOLDING:
    case TIFF_TAG_FILL_ORDER:
    case TIFF_TAG_ORIENTATION:
    case TIFF_TAG_SAMPLES_PER_PIXEL:
    case TIFF_TAG_ROWS_PER_STRIP:
    case TIFF_TAG_MIN_SAMPLE_VALUE:
    case TIFF_TAG_MAX_SAMPLE_VALUE:
    case TIFF_TAG_PLANAR_CONFIG:
    case TIFF_TAG_RESOLUTION_UNIT:
    case TIFF_TAG_SAMPLE_FORMAT:
    case TIFF_TAG_YCBCR_SUBSAMPLING:
    case TIFF_TAG_YCBCR_POSITIONING:
    case TIFF_TAG_IMAGE_DEPTH:
    case TIFF_TAG_TILE_DEPTH:
    case TIFF_TAG_EXTRA_SAMPLES:
    case TIFF_TAG_MATTEING:
    case TIFF_TAG_DATA_TYPE: return _TIFFVGetField(tif, tag, ap);
    case TIFF_TAG_TRANSFER_FUNCTION: {
      if (d.bitsPerSample >= 30) return 0;
      const uint32_t n = 1u << d.bitsPerSample;
      const int arrays = d.samplesPerPixel - d.extraSampleCount >= 2 ? 3 : 1;
      if (d.transferFunction[0] == nullptr) {
        auto* curve = static_cast<uint16_t*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(uint16_t))));
        if (curve == nullptr) {
          TIFFErrorExt(tif->clientData, tif->fileName, "No space for \"TransferFunction\" tag");
          return 0;
        }
        curve[0] = 0;
        for (uint32_t i = 1; i < n; ++i) {
          double t = static_cast<double>(i) / (n - 1);
          curve[i] = static_cast<uint16_t>(std::floor(65535.0 * std::pow(t, 2.2) + 0.5));
        }
        d.transferFunction[0] = curve;
        for (int k = 1; k < arrays; ++k) {
          d.transferFunction[k] = static_cast<uint16_t*>(_TIFFmalloc(static_cast<int32_t>(n * sizeof(uint16_t))));
          if (d.transferFunction[k] == nullptr) {
            TIFFErrorExt(tif->clientData, tif->fileName, "No space for \"TransferFunction\" tag");
            return 0;
          }
          std::memcpy(d.transferFunction[k], curve, n * sizeof(uint16_t));
        }
      }
      *va_arg(ap, uint16_t**) = d.transferFunction[0];
      if (arrays == 3) {
        *va_arg(ap, uint16_t**) = d.transferFunction[1];
        *va_arg(ap, uint16_t**) = d.transferFunction[2];
      }
      return 1;
    }
    case TIFF_TAG_PREDICTOR: {
      // A codec with a predictor keeps the predictor's state first in its own
      // block, and the Predictor value first in that state.
      int value = 1;
      if (tif->codecState != nullptr && TIFFFindField(tif, TIFF_TAG_PREDICTOR, TIFF_TYPE_NOTYPE) != nullptr)
        std::memcpy(&value, tif->codecState, sizeof(int));
      *va_arg(ap, uint16_t*) = static_cast<uint16_t>(value);
      return 1;
    }
    case TIFF_TAG_WHITE_POINT: {
      static const float white[2] = {0.345742f, 0.358560f};
      *va_arg(ap, float**) = const_cast<float*>(white);
      return 1;
    }
    case TIFF_TAG_INK_SET: *va_arg(ap, uint16_t*) = 1; return 1;
    case TIFF_TAG_NUMBER_OF_INKS: *va_arg(ap, uint16_t*) = 4; return 1;
    case TIFF_TAG_DOT_RANGE:
      *va_arg(ap, uint16_t*) = 0;
      *va_arg(ap, uint16_t*) = static_cast<uint16_t>(d.bitsPerSample < 16 ? (1u << d.bitsPerSample) - 1 : 0xFFFF);
      return 1;
    case TIFF_TAG_YCBCR_COEFFICIENTS: {
      static const float coefficients[3] = {0.299f, 0.587f, 0.114f};
      *va_arg(ap, float**) = const_cast<float*>(coefficients);
      return 1;
    }
    case TIFF_TAG_REFERENCE_BLACK_WHITE: {
      if (d.refBlackWhite == nullptr) {
        d.refBlackWhite = static_cast<float*>(_TIFFmalloc(6 * sizeof(float)));
        if (d.refBlackWhite == nullptr) return 0;
        if (d.photometric == TIFF_PHOTOMETRIC_YCBCR) {
          const float ycc[6] = {0, 255, 128, 255, 128, 255};
          std::memcpy(d.refBlackWhite, ycc, sizeof(ycc));
        } else {
          float m = d.bitsPerSample < 32 ? static_cast<float>((1ull << d.bitsPerSample) - 1) : 4294967295.0f;
          const float other[6] = {0, m, 0, m, 0, m};
          std::memcpy(d.refBlackWhite, other, sizeof(other));
        }
      }
      *va_arg(ap, float**) = d.refBlackWhite;
      return 1;
    }
    default:
      return 0;
  }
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
        for (int j = i + 1; j < d.customValueCount; ++j) d.customValues[j - 1] = d.customValues[j];
        --d.customValueCount;
        break;
      }
    }
  } else {
    ClearFieldBit(tif, fip->fieldBit);
  }
  tif->flags |= HF_DIRTY_DIRECTORY;
  return 1;
}

void TIFFFreeDirectory(TIFF* tif) {
  TIFFDirValues& d = tif->dir;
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
  std::memset(&d, 0, sizeof(d));
  d.imageDepth = 1;
  d.tileDepth = 1;
  d.bitsPerSample = 1;
  d.sampleFormat = TIFF_SAMPLE_FORMAT_UINT;
  d.compression = TIFF_COMPRESSION_NONE;
  d.thresholding = 1;
  d.fillOrder = TIFF_FILL_ORDER_MSB2LSB;
  d.orientation = 1;
  d.samplesPerPixel = 1;
  d.rowsPerStrip = 0xFFFFFFFFu;
  d.resolutionUnit = TIFF_RESUNIT_INCH;
  d.byteCountsSorted = 1;
  d.ycbcrSubsampling[0] = d.ycbcrSubsampling[1] = 2;
  d.ycbcrPositioning = 1;
  tif->postDecode = PostDecodeNone;
  ResetFieldCache(tif);
  tif->tagMethods.setField = _TIFFVSetField;
  tif->tagMethods.getField = _TIFFVGetField;
  tif->tagMethods.printDir = nullptr;
  CallTagExtender(tif);
  TIFFSetField(tif, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE);
  tif->flags &= ~(HF_DIRTY_DIRECTORY | HF_TILED);
  return 1;
}

int TIFFCreateDirectory(TIFF* tif) {
  TIFFDefaultDirectory(tif);
  tif->currentDirOffset = 0;
  tif->nextDirOffset = 0;
  tif->currentOffset = 0;
  tif->currentRow = 0xFFFFFFFFu;
  tif->currentStrip = 0xFFFFFFFFu;
  return 0;
}

}  // extern "C"
