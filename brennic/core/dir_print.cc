// The directory printer. Its text is read by tools and compared by tests, so
// every line keeps one fixed format: the built-in fields in a fixed order
// (each only when set), then the custom values in the order they were set,
// then whatever the active codec adds through its print method, then the
// strip or tile table on request.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/handle.h"

namespace brennic::detail {
namespace {

// Writes a readable listing of a handle's current directory to a stream. TIFFPrintDirectory tests
// the set bit of each built-in field and prints its line; coded values go through PrintNamed,
// which looks them up in tables indexed by the tag value itself. Custom values go through
// PrintCustomValue, which has fixed lines for some tags and otherwise prints element by element
// with PrintValue. The flags select only the bulky tables here: 1 for strips or tiles, 2 for the
// transfer function, 4 for the color map. They are also handed on to the codec's print method.
const char* const kPhotometricNames[] = {
    "min-is-white", "min-is-black", "RGB color", "palette color (RGB from colormap)", "transparency mask",
    "separated",    "YCbCr",        "7 (0x7)",   "CIE L*a*b*",
};
// The position in the table is the tag value, so entries cannot be reordered. Value 0 has no name;
// its entry spells out what PrintNumber would print.
const char* const kOrientationNames[] = {
    "0 (0x0)",
    "row 0 top, col 0 lhs",
    "row 0 top, col 0 rhs",
    "row 0 bottom, col 0 rhs",
    "row 0 bottom, col 0 lhs",
    "row 0 lhs, col 0 top",
    "row 0 rhs, col 0 top",
    "row 0 rhs, col 0 bottom",
    "row 0 lhs, col 0 bottom",
};
// The null at index 0 makes PrintNamed fall back to the number for a value of 0.
const char* const kSampleFormatNames[] = {
    nullptr, "unsigned integer", "signed integer", "IEEE floating point", "void", "complex signed integer",
    "complex IEEE floating point",
};

// These two values lie far beyond the end of kPhotometricNames, so TIFFPrintDirectory compares for
// them before it uses the table.
constexpr uint32_t kPhotometricLogL = 32844;
constexpr uint32_t kPhotometricLogLuv = 32845;

// Decimal and hexadecimal form plus the line end: 9 prints as "9 (0x9)".
void PrintNumber(FILE* out, unsigned v) { std::fprintf(out, "%u (0x%x)\n", v, v); }

// One name of a table, or the number when the table has none for it.
void PrintNamed(FILE* out, const char* const* names, size_t count, unsigned v) {
  // The range test must come first, since v comes from the directory and may exceed the table.
  // Both branches end the line, so callers print only the label before.
  if (v < count && names[v] != nullptr) {
    std::fprintf(out, "%s\n", names[v]);
  } else {
    PrintNumber(out, v);
  }
}

// Prints at most n characters and stops early at a NUL. Bytes outside printable ASCII are escaped,
// which keeps a stored text from breaking the line layout.
void PrintEscaped(FILE* out, const char* s, size_t n) {
  for (size_t i = 0; i < n && s[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      std::fputc(c, out);
      continue;
    }
    // The string is a list of pairs, each a control character followed by the letter that stands
    // for it, hence the step of two. A line feed prints as a backslash and n.
    const char* escapes = "\tt\bb\rr\nn\vv";
    const char* hit = nullptr;
    for (const char* e = escapes; *e != '\0'; e += 2)
      if (static_cast<unsigned char>(*e) == c) hit = e;
    if (hit != nullptr) {
      std::fprintf(out, "\\%c", hit[1]);
    } else {
      // Other bytes print as three octal digits: 0x1B gives \033 and 0xE9 gives \351.
      std::fprintf(out, "\\%03o", c);
    }
  }
}

// Ink names are stored back to back, separated by NULs, in a block of inkNamesLength bytes. The
// loop ends at one name per sample or at the end of the block, whichever comes first.
void PrintInkNames(FILE* out, const TIFFDirValues& d) {
  std::fprintf(out, "  Ink Names: ");
  const char* p = d.inkNames;
  const char* end = d.inkNames + d.inkNamesLength;
  for (uint16_t i = 0; i < d.samplesPerPixel && p < end; ++i) {
    // The length is bounded by what is left of the block, so a last name without a NUL is not read
    // past the end.
    const size_t len = strnlen(p, static_cast<size_t>(end - p));
    if (i > 0) std::fprintf(out, ", ");
    PrintEscaped(out, p, len);
    // Skips the name and its NUL. For "Cyan" and "Magenta" in 13 bytes, p moves to offset 5 and
    // then to 13, the end, and the loop stops even if there are four samples.
    p += len + 1;
  }
  std::fprintf(out, "\n");
}

// One value of a custom entry in the form of its type.
void PrintValue(FILE* out, int type, const uint8_t* v) {
  // The argument only selects the type to read. Copying the bytes avoids any need for v to be
  // aligned for that type.
  auto load = [v](auto sample) {
    std::memcpy(&sample, v, sizeof(sample));
    return sample;
  };
  switch (type) {
    case TIFF_TYPE_BYTE: std::fprintf(out, "%u", static_cast<unsigned>(*v)); break;
    case TIFF_TYPE_SHORT: std::fprintf(out, "%u", static_cast<unsigned>(load(uint16_t{}))); break;
    case TIFF_TYPE_LONG: std::fprintf(out, "%lu", static_cast<unsigned long>(load(uint32_t{}))); break;
    case TIFF_TYPE_SBYTE: std::fprintf(out, "%d", static_cast<int>(static_cast<int8_t>(*v))); break;
    case TIFF_TYPE_SSHORT: std::fprintf(out, "%d", static_cast<int>(load(int16_t{}))); break;
    case TIFF_TYPE_SLONG: std::fprintf(out, "%ld", static_cast<long>(load(int32_t{}))); break;
    case TIFF_TYPE_UNDEFINED: std::fprintf(out, "0x%x", static_cast<unsigned>(*v)); break;
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL:
    // Rationals are held in memory as float values, not as numerator and denominator, so they
    // share the float branch.
    case TIFF_TYPE_FLOAT: std::fprintf(out, "%f", static_cast<double>(load(float{}))); break;
    case TIFF_TYPE_DOUBLE: std::fprintf(out, "%f", load(double{})); break;
    case TIFF_TYPE_IFD: std::fprintf(out, "0x%lx", static_cast<unsigned long>(load(uint32_t{}))); break;
    case TIFF_TYPE_LONG8: std::fprintf(out, "%" PRIu64, load(uint64_t{})); break;
    case TIFF_TYPE_SLONG8: std::fprintf(out, "%" PRId64, load(int64_t{})); break;
    case TIFF_TYPE_IFD8: std::fprintf(out, "0x%" PRIx64, load(uint64_t{})); break;
    default: break;
  }
}

// Has to list the same types as the cases of PrintValue: a type accepted here but missing there
// would leave an empty place between the commas. ASCII is absent because PrintCustomValue deals
// with it before asking.
bool KnownType(int type) {
  switch (type) {
    case TIFF_TYPE_BYTE: case TIFF_TYPE_SHORT: case TIFF_TYPE_LONG: case TIFF_TYPE_SBYTE:
    case TIFF_TYPE_SSHORT: case TIFF_TYPE_SLONG: case TIFF_TYPE_UNDEFINED: case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL: case TIFF_TYPE_FLOAT: case TIFF_TYPE_DOUBLE: case TIFF_TYPE_IFD:
    case TIFF_TYPE_LONG8: case TIFF_TYPE_SLONG8: case TIFF_TYPE_IFD8:
      return true;
    default:
      return false;
  }
}

// Prints one custom entry in three stages: work out how many elements to show, try the tags that
// have a line of their own, then fall back to the field name followed by the values. Entries
// without a description, or with a count but no data, print nothing.
void PrintCustomValue(FILE* out, const TIFFDirValues& d, const TIFFCustomValue& cv) {
  const TIFFFieldDesc* f = cv.field;
  if (f == nullptr || (cv.value == nullptr && cv.count > 0)) return;
  const auto* v = static_cast<const uint8_t*>(cv.value);
  // Size of one element as stored in memory, used as the step between values in the final loop.
  const int width = TIFFDataStoreSize(f->type);
  // As many values as a fetch through the field's description gives.
  long count;
  // A field that passes its count shows all its values. One with a variable count that does not
  // pass it shows only the first, and a per-sample field shows one value for each sample.
  if (f->passCount) {
    count = cv.count;
  } else if (f->readCount == COUNT_VARIABLE || f->readCount == COUNT_VARIABLE_LONG) {
    count = 1;
  } else if (f->readCount == COUNT_PER_SAMPLE) {
    count = d.samplesPerPixel;
  } else {
    count = f->readCount;
  }
  // The description may promise more than the entry holds: a fixed count of 4 with 2 stored values
  // prints 2. This keeps the final loop inside the stored data.
  if (count > cv.count) count = cv.count;
  // Text is let through with a count of zero and then prints as an empty string after its label.
  if (count <= 0 && f->type != TIFF_TYPE_ASCII) return;
  // Reads the i-th 16-bit element by copying it, so v needs no alignment. It does not check i;
  // each caller has to be sure the element exists.
  auto u16 = [v](int i) {
    uint16_t x;
    std::memcpy(&x, v + 2 * i, 2);
    return static_cast<unsigned>(x);
  };
  switch (f->tag) {
    case TIFF_TAG_WHITE_POINT:
      // Two floats are read below, so an entry with fewer than two values prints no line at all.
      if (cv.count < 2) return;
      {
        float x, y;
        std::memcpy(&x, v, 4);
        std::memcpy(&y, v + 4, 4);
        std::fprintf(out, "  White Point: %g-%g\n", static_cast<double>(x), static_cast<double>(y));
      }
      return;
    case TIFF_TAG_INK_SET:
      std::fprintf(out, "  Ink Set: ");
      // The count test above guarantees at least one element for this numeric field. Ink set 1 is
      // shown by name, other values as numbers.
      if (u16(0) == 1) {
        std::fprintf(out, "CMYK\n");
      } else {
        PrintNumber(out, u16(0));
      }
      return;
    case TIFF_TAG_DOT_RANGE:
      if (cv.count < 2) return;
      std::fprintf(out, "  Dot Range: %u-%u\n", u16(0), u16(1));
      return;
    case TIFF_TAG_XML_PACKET:
      std::fprintf(out, "  XMLPacket (XMP Metadata):\n");
      // The packet is written byte for byte with its stored length, without escaping and without
      // relying on a closing NUL.
      std::fwrite(v, 1, static_cast<size_t>(cv.count), out);
      std::fprintf(out, "\n");
      return;
    case TIFF_TAG_RICH_TIFF_IPTC:
      // This field is counted in 4-byte units, unlike the two below: a count of 10 is reported as
      // 40 bytes.
      std::fprintf(out, "  RichTIFFIPTC Data: <present>, %lu bytes\n", static_cast<unsigned long>(cv.count) * 4);
      return;
    case TIFF_TAG_PHOTOSHOP:
      std::fprintf(out, "  Photoshop Data: <present>, %lu bytes\n", static_cast<unsigned long>(cv.count));
      return;
    case TIFF_TAG_ICC_PROFILE:
      std::fprintf(out, "  ICC Profile: <present>, %lu bytes\n", static_cast<unsigned long>(cv.count));
      return;
    case TIFF_TAG_STO_NITS:
      // Only a double has the special line; with another type the entry leaves the switch and
      // prints in the general form.
      if (f->type == TIFF_TYPE_DOUBLE) {
        double x;
        std::memcpy(&x, v, 8);
        std::fprintf(out, "  Sample to Nits conversion factor: %.4e\n", x);
        return;
      }
      break;
    default:
      break;
  }
  // From here on the line has begun, so each path below must finish it with a line end. A
  // description without a name gives an empty label.
  std::fprintf(out, "  %s: ", f->name != nullptr ? f->name : "");
  if (f->type == TIFF_TYPE_ASCII) {
    // Stored texts end with a NUL; print at most what is stored.
    std::fprintf(out, "%.*s\n", static_cast<int>(strnlen(reinterpret_cast<const char*>(v), cv.count)),
                 reinterpret_cast<const char*>(v));
    return;
  }
  // The type is checked once before the loop, so an unknown one prints a single notice, not one
  // per element.
  if (!KnownType(f->type)) {
    std::fprintf(out, "<unsupported data type in TIFFPrint>\n");
    return;
  }
  for (long i = 0; i < count; ++i) {
    if (i > 0) std::fprintf(out, ",");
    PrintValue(out, f->type, v + static_cast<size_t>(i) * width);
  }
  std::fprintf(out, "\n");
}

}  // namespace
}  // namespace brennic::detail

using namespace brennic::detail;

// Prints the directory currently held in the handle; it does not load another one. Most lines are
// put together from several writes, with optional parts such as the depth or the unit added before
// the line end.
extern "C" void TIFFPrintDirectory(TIFF* tif, FILE* out, long flags) {
  const TIFFDirValues& d = tif->dir;
  std::fprintf(out, "TIFF Directory at offset 0x%" PRIx64 " (%" PRIu64 ")\n", tif->currentDirOffset,
               tif->currentDirOffset);
  if (FieldSet(tif, FIELD_BIT_SUBFILE_TYPE)) {
    std::fprintf(out, "  Subfile Type:");
    // The separator starts as a space and becomes a slash once a name was printed. A value of 3
    // gives "reduced-resolution image/multi-page document (3 = 0x3)", while 0 prints only the
    // number part.
    const char* sep = " ";
    if (d.subfileType & 1) {
      std::fprintf(out, "%sreduced-resolution image", sep);
      sep = "/";
    }
    if (d.subfileType & 2) {
      std::fprintf(out, "%smulti-page document", sep);
      sep = "/";
    }
    if (d.subfileType & 4) std::fprintf(out, "%stransparency mask", sep);
    std::fprintf(out, " (%lu = 0x%lx)\n", static_cast<unsigned long>(d.subfileType),
                 static_cast<unsigned long>(d.subfileType));
  }
  if (FieldSet(tif, FIELD_BIT_IMAGE_DIMENSIONS)) {
    std::fprintf(out, "  Image Width: %lu Image Length: %lu", static_cast<unsigned long>(d.imageWidth),
                 static_cast<unsigned long>(d.imageLength));
    // The depth shares the line of the width and length, so it is shown only when those are set as
    // well.
    if (FieldSet(tif, FIELD_BIT_IMAGE_DEPTH))
      std::fprintf(out, " Image Depth: %lu", static_cast<unsigned long>(d.imageDepth));
    std::fprintf(out, "\n");
  }
  if (FieldSet(tif, FIELD_BIT_TILE_DIMENSIONS)) {
    std::fprintf(out, "  Tile Width: %lu Tile Length: %lu", static_cast<unsigned long>(d.tileWidth),
                 static_cast<unsigned long>(d.tileLength));
    if (FieldSet(tif, FIELD_BIT_TILE_DEPTH))
      std::fprintf(out, " Tile Depth: %lu", static_cast<unsigned long>(d.tileDepth));
    std::fprintf(out, "\n");
  }
  if (FieldSet(tif, FIELD_BIT_RESOLUTION)) {
    std::fprintf(out, "  Resolution: %g, %g", static_cast<double>(d.xResolution), static_cast<double>(d.yResolution));
    // The unit is optional: without it the resolution line ends after the two numbers, and an
    // unknown unit is shown by value.
    if (FieldSet(tif, FIELD_BIT_RESOLUTION_UNIT)) {
      switch (d.resolutionUnit) {
        case TIFF_RESUNIT_NONE: std::fprintf(out, " (unitless)"); break;
        case TIFF_RESUNIT_INCH: std::fprintf(out, " pixels/inch"); break;
        case TIFF_RESUNIT_CENTIMETER: std::fprintf(out, " pixels/cm"); break;
        default:
          std::fprintf(out, " (unit %u = 0x%x)", static_cast<unsigned>(d.resolutionUnit),
                       static_cast<unsigned>(d.resolutionUnit));
          break;
      }
    }
    std::fprintf(out, "\n");
  }
  if (FieldSet(tif, FIELD_BIT_POSITION))
    std::fprintf(out, "  Position: %g, %g\n", static_cast<double>(d.xPosition), static_cast<double>(d.yPosition));
  if (FieldSet(tif, FIELD_BIT_BITS_PER_SAMPLE))
    std::fprintf(out, "  Bits/Sample: %u\n", static_cast<unsigned>(d.bitsPerSample));
  if (FieldSet(tif, FIELD_BIT_SAMPLE_FORMAT)) {
    std::fprintf(out, "  Sample Format: ");
    PrintNamed(out, kSampleFormatNames, sizeof(kSampleFormatNames) / sizeof(kSampleFormatNames[0]), d.sampleFormat);
  }
  if (FieldSet(tif, FIELD_BIT_COMPRESSION)) {
    std::fprintf(out, "  Compression Scheme: ");
    // The name comes from the codec lookup, not from a table here. When no codec is found for the
    // scheme, the number is printed.
    const TIFFCodecEntry* c = TIFFFindCODEC(d.compression);
    if (c != nullptr) {
      std::fprintf(out, "%s\n", c->name);
    } else {
      PrintNumber(out, d.compression);
    }
  }
  if (FieldSet(tif, FIELD_BIT_PHOTOMETRIC)) {
    std::fprintf(out, "  Photometric Interpretation: ");
    if (d.photometric == kPhotometricLogL) {
      std::fprintf(out, "CIE Log2(L)\n");
    } else if (d.photometric == kPhotometricLogLuv) {
      std::fprintf(out, "CIE Log2(L) (u',v')\n");
    } else {
      PrintNamed(out, kPhotometricNames, sizeof(kPhotometricNames) / sizeof(kPhotometricNames[0]), d.photometric);
    }
  }
  if (FieldSet(tif, FIELD_BIT_EXTRA_SAMPLES) && d.extraSampleCount > 0) {
    std::fprintf(out, "  Extra Samples: %u<", static_cast<unsigned>(d.extraSampleCount));
    const char* sep = "";
    for (uint16_t i = 0; i < d.extraSampleCount; ++i) {
      // With no array of kinds each extra sample is shown as kind 0, so the count and the list
      // still agree.
      const unsigned kind = d.extraSampleKinds != nullptr ? d.extraSampleKinds[i] : 0;
      switch (kind) {
        case TIFF_EXTRA_UNSPECIFIED: std::fprintf(out, "%sunspecified", sep); break;
        case TIFF_EXTRA_ASSOC_ALPHA: std::fprintf(out, "%sassoc-alpha", sep); break;
        case TIFF_EXTRA_UNASSOC_ALPHA: std::fprintf(out, "%sunassoc-alpha", sep); break;
        default: std::fprintf(out, "%s%u (0x%x)", sep, kind, kind); break;
      }
      sep = ", ";
    }
    std::fprintf(out, ">\n");
  }
  if (FieldSet(tif, FIELD_BIT_INK_NAMES) && d.inkNames != nullptr) PrintInkNames(out, d);
  if (FieldSet(tif, FIELD_BIT_THRESHOLDING)) {
    static const char* const kNames[] = {nullptr, "bilevel art scan", "halftone or dithered scan", "error diffused"};
    std::fprintf(out, "  Thresholding: ");
    // The count passed must equal the length of the name table above it, as PrintNamed relies on
    // it for its range check.
    PrintNamed(out, kNames, 4, d.thresholding);
  }
  if (FieldSet(tif, FIELD_BIT_FILL_ORDER)) {
    static const char* const kNames[] = {nullptr, "msb-to-lsb", "lsb-to-msb"};
    std::fprintf(out, "  FillOrder: ");
    PrintNamed(out, kNames, 3, d.fillOrder);
  }
  if (FieldSet(tif, FIELD_BIT_YCBCR_SUBSAMPLING))
    std::fprintf(out, "  YCbCr Subsampling: %u, %u\n", static_cast<unsigned>(d.ycbcrSubsampling[0]),
                 static_cast<unsigned>(d.ycbcrSubsampling[1]));
  if (FieldSet(tif, FIELD_BIT_YCBCR_POSITIONING)) {
    static const char* const kNames[] = {nullptr, "centered", "cosited"};
    std::fprintf(out, "  YCbCr Positioning: ");
    PrintNamed(out, kNames, 3, d.ycbcrPositioning);
  }
  if (FieldSet(tif, FIELD_BIT_HALFTONE_HINTS))
    std::fprintf(out, "  Halftone Hints: light %u dark %u\n", static_cast<unsigned>(d.halftoneHints[0]),
                 static_cast<unsigned>(d.halftoneHints[1]));
  if (FieldSet(tif, FIELD_BIT_ORIENTATION)) {
    std::fprintf(out, "  Orientation: ");
    PrintNamed(out, kOrientationNames, sizeof(kOrientationNames) / sizeof(kOrientationNames[0]), d.orientation);
  }
  if (FieldSet(tif, FIELD_BIT_SAMPLES_PER_PIXEL))
    std::fprintf(out, "  Samples/Pixel: %u\n", static_cast<unsigned>(d.samplesPerPixel));
  if (FieldSet(tif, FIELD_BIT_ROWS_PER_STRIP)) {
    std::fprintf(out, "  Rows/Strip: ");
    // The largest 32-bit value means that the rows are not divided into strips, so it prints as a
    // word instead of a number.
    if (d.rowsPerStrip == 0xFFFFFFFFu) {
      std::fprintf(out, "(infinite)\n");
    } else {
      std::fprintf(out, "%lu\n", static_cast<unsigned long>(d.rowsPerStrip));
    }
  }
  if (FieldSet(tif, FIELD_BIT_MIN_SAMPLE_VALUE))
    std::fprintf(out, "  Min Sample Value: %u\n", static_cast<unsigned>(d.minSampleValue));
  if (FieldSet(tif, FIELD_BIT_MAX_SAMPLE_VALUE))
    std::fprintf(out, "  Max Sample Value: %u\n", static_cast<unsigned>(d.maxSampleValue));
  // Both fields hold one double per sample and differ only in bit, label and array, so a single
  // loop prints them.
  const struct {
    int bit;
    const char* label;
    const double* values;
  } extremes[] = {{FIELD_BIT_SMIN_SAMPLE_VALUE, "  SMin Sample Value:", d.sMinSampleValue},
                  {FIELD_BIT_SMAX_SAMPLE_VALUE, "  SMax Sample Value:", d.sMaxSampleValue}};
  for (const auto& e : extremes) {
    // The set bit alone is not enough, because the array is read for each sample below; without
    // one the line is left out.
    if (!FieldSet(tif, e.bit) || e.values == nullptr) continue;
    std::fprintf(out, "%s", e.label);
    for (uint16_t i = 0; i < d.samplesPerPixel; ++i) std::fprintf(out, " %g", e.values[i]);
    std::fprintf(out, "\n");
  }
  if (FieldSet(tif, FIELD_BIT_PLANAR_CONFIG)) {
    static const char* const kNames[] = {nullptr, "single image plane", "separate image planes"};
    std::fprintf(out, "  Planar Configuration: ");
    PrintNamed(out, kNames, 3, d.planarConfig);
  }
  if (FieldSet(tif, FIELD_BIT_PAGE_NUMBER))
    std::fprintf(out, "  Page Number: %u-%u\n", static_cast<unsigned>(d.pageNumber[0]),
                 static_cast<unsigned>(d.pageNumber[1]));
  // Tables indexed by sample value have 2 to the power of the bit depth entries, 256 for 8 bits. A
  // shift by the full width of the type is undefined and unsigned long may have 32 bits, so depths
  // of 32 and more give 0 and print no rows.
  const unsigned long entries = d.bitsPerSample < 32 ? 1ul << d.bitsPerSample : 0;
  if (FieldSet(tif, FIELD_BIT_COLOR_MAP)) {
    std::fprintf(out, "  Color Map: ");
    // Each row reads all three channels, so the table needs all three arrays. Otherwise the field
    // is only reported as present.
    if ((flags & 4) && d.colorMap[0] != nullptr && d.colorMap[1] != nullptr && d.colorMap[2] != nullptr) {
      std::fprintf(out, "\n");
      for (unsigned long i = 0; i < entries; ++i)
        std::fprintf(out, "   %5lu: %5u %5u %5u\n", i, static_cast<unsigned>(d.colorMap[0][i]),
                     static_cast<unsigned>(d.colorMap[1][i]), static_cast<unsigned>(d.colorMap[2][i]));
    } else {
      std::fprintf(out, "(present)\n");
    }
  }
  if (FieldSet(tif, FIELD_BIT_REF_BLACK_WHITE) && d.refBlackWhite != nullptr) {
    std::fprintf(out, "  Reference Black/White:\n");
    // Three pairs, one for each color component; the black value is at the even index and the
    // white value after it.
    for (int i = 0; i < 3; ++i)
      std::fprintf(out, "    %2d: %5g %5g\n", i, static_cast<double>(d.refBlackWhite[2 * i]),
                   static_cast<double>(d.refBlackWhite[2 * i + 1]));
  }
  if (FieldSet(tif, FIELD_BIT_TRANSFER_FUNCTION)) {
    std::fprintf(out, "  Transfer Function: ");
    if ((flags & 2) && d.transferFunction[0] != nullptr) {
      std::fprintf(out, "\n");
      // Extra samples have no curve of their own. RGB with alpha has 4 - 1 = 3 color samples and
      // prints three columns; grey with alpha has 2 - 1 = 1 and prints one.
      const bool three = d.samplesPerPixel - d.extraSampleCount > 1 && d.transferFunction[1] != nullptr &&
                         d.transferFunction[2] != nullptr;
      for (unsigned long i = 0; i < entries; ++i) {
        std::fprintf(out, "    %2lu: %5u", i, static_cast<unsigned>(d.transferFunction[0][i]));
        if (three)
          std::fprintf(out, " %5u %5u", static_cast<unsigned>(d.transferFunction[1][i]),
                       static_cast<unsigned>(d.transferFunction[2][i]));
        std::fprintf(out, "\n");
      }
    } else {
      std::fprintf(out, "(present)\n");
    }
  }
  if (FieldSet(tif, FIELD_BIT_SUBIFD) && d.subIFDCount > 0 && d.subIFDOffsets != nullptr) {
    std::fprintf(out, "  SubIFD Offsets:");
    for (uint16_t i = 0; i < d.subIFDCount; ++i) std::fprintf(out, " %5" PRIu64, d.subIFDOffsets[i]);
    std::fprintf(out, "\n");
  }
  // The entries carry their own descriptions, and PrintCustomValue also needs the directory for
  // the samples per pixel of per-sample fields.
  for (int i = 0; i < d.customValueCount; ++i) PrintCustomValue(out, d, d.customValues[i]);
  // When the Predictor layer is active this calls PredictorPrintTag, which prints its line and
  // then calls the method it replaced.
  if (tif->tagMethods.printDir != nullptr) tif->tagMethods.printDir(tif, out, flags);
  // Tiles and strips share the same count and arrays, so only the heading differs. Each row shows
  // the offset and then the byte count, with 0 standing in when there is no array of byte counts.
  if ((flags & 1) && FieldSet(tif, FIELD_BIT_STRIP_OFFSETS) && d.stripOffsets != nullptr) {
    std::fprintf(out, "  %lu %s:\n", static_cast<unsigned long>(d.stripCount),
                 (tif->flags & HF_TILED) ? "Tiles" : "Strips");
    for (uint32_t s = 0; s < d.stripCount; ++s)
      std::fprintf(out, "    %3lu: [%8" PRIu64 ", %8" PRIu64 "]\n", static_cast<unsigned long>(s), d.stripOffsets[s],
                   d.stripByteCounts != nullptr ? d.stripByteCounts[s] : 0);
  }
}
