// The directory printer: golden texts for corpus files (every codec and
// many tags), each built-in field's line format, every kind of custom value,
// unknown tags and EXIF directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using brennic_test::MemFile;

// TIFFPrintDirectory writes to a FILE, so the output is caught in a memory stream. open_memstream
// fills in the pointer and size reliably only on flush or close, so the stream is closed before
// either is read. The buffer comes from malloc and belongs to the caller, so it is freed once
// copied.
std::string Print(TIFF* tif, long flags) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  TIFFPrintDirectory(tif, out, flags);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

// The bytes are taken unchanged, with no trimming or newline conversion, so a golden comparison is
// exact down to the last newline.
std::string ReadText(const std::string& path) {
  auto bytes = brennic_test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The parameter is a base name shared by two files: the corpus image with ".tif" and the expected
// text with ".txt".
class PrinterGolden : public ::testing::TestWithParam<const char*> {};

// Every directory of the file with all flags, as the golden text has it
// (the text is an interface: tools compare it).
TEST_P(PrinterGolden, MatchesTheGoldenText) {
  const std::string name = GetParam();
  // No assertion looks at this log, so a message raised while reading does not by itself fail the
  // test.
  brennic_test::MessageLog quiet;
  TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/" + name + ".tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::string text;
  // Opening for reading has already loaded the first directory, so the loop prints before it
  // advances. TIFFReadDirectory returns 0 at the last directory and also on failure, so a later
  // directory that cannot be read shows up as text missing from the comparison.
  do {
    text += Print(tif, TIFF_PRINT_STRIPS | TIFF_PRINT_CURVES | TIFF_PRINT_COLORMAP);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  EXPECT_EQ(text, ReadText(std::string(MEDIA_SOURCE_DIR) + "/brennic/tests/golden/" + name + ".txt"));
}

// Without a name generator gtest numbers the cases by position, so inserting a name in the middle
// renumbers those after it. A new name needs both its image and its golden text.
INSTANTIATE_TEST_SUITE_P(Corpus, PrinterGolden,
                         ::testing::Values("ff_pal8_lzw", "ff_rgba_lzw", "ff_yuv420p_raw", "geotiff_rgb_raw_mm",
                                           "tw_bigtiff_ii_2dirs", "tw_cmyk8_lzw", "tw_f32_ii_lzw_pred3",
                                           "tw_gray16_mm_lzw_pred2", "tw_next2_UNVERIFIED",
                                           "tw_rgb8_ii_tiles16_packbits", "tw_thunderscan4_UNVERIFIED"));

TEST(Printer, DefaultDirectoryPrintsOffsetAndCompression) {
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  ASSERT_NE(tif, nullptr);
  // Nothing has been set or written yet, so the offset is 0, but the compression line is still
  // printed.
  EXPECT_EQ(Print(tif, 0), "TIFF Directory at offset 0x0 (0)\n  Compression Scheme: None\n");
  TIFFClose(tif);
}

TEST(Printer, BuiltInFieldFormats) {
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  ASSERT_NE(tif, nullptr);
  // Width 5, length 3, 2 bits per sample, 4 samples per pixel, planar configuration 1. The curve
  // length and the number of ink names below depend on these.
  brennic_test::SetImageTags(tif, 5, 3, 2, 4, 1, TIFF_PHOTOMETRIC_SEPARATED, TIFF_SAMPLE_FORMAT_UINT);
  // 5 is bit 1 (reduced resolution) plus bit 4 (mask), so two names are printed, joined by a
  // slash.
  TIFFSetField(tif, TIFF_TAG_SUBFILE_TYPE, 5u);
  TIFFSetField(tif, TIFF_TAG_X_RESOLUTION, 300.0);
  TIFFSetField(tif, TIFF_TAG_Y_RESOLUTION, 150.5);
  TIFFSetField(tif, TIFF_TAG_RESOLUTION_UNIT, 3);
  TIFFSetField(tif, TIFF_TAG_X_POSITION, 1.5);
  TIFFSetField(tif, TIFF_TAG_Y_POSITION, 2.0);
  TIFFSetField(tif, TIFF_TAG_THRESHHOLDING, 2);
  TIFFSetField(tif, TIFF_TAG_FILL_ORDER, 2);
  TIFFSetField(tif, TIFF_TAG_HALFTONE_HINTS, 10, 200);
  TIFFSetField(tif, TIFF_TAG_ORIENTATION, 6);
  // The largest 32-bit value means one strip for the whole image and is printed as "(infinite)",
  // not as a number.
  TIFFSetField(tif, TIFF_TAG_ROWS_PER_STRIP, 0xFFFFFFFFu);
  TIFFSetField(tif, TIFF_TAG_MIN_SAMPLE_VALUE, 1);
  TIFFSetField(tif, TIFF_TAG_MAX_SAMPLE_VALUE, 3);
  TIFFSetField(tif, TIFF_TAG_PAGE_NUMBER, 2, 9);
  // Four NUL-separated names, one per sample. sizeof also counts the literal's own terminator,
  // which ends "black", giving 5 + 9 + 8 + 6 = 28 bytes. The tab and the 0x01 byte must come out
  // escaped, as \t and \001. The hex escape stops at "l" because that is not a hex digit; a letter
  // from a to f there would be absorbed into it.
  const char inks[] = "cyan\0ma\tgenta\0yel\x01low\0black";
  TIFFSetField(tif, TIFF_TAG_INK_NAMES, static_cast<int>(sizeof(inks)), inks);
  // A curve has one entry per sample value: 2 bits give 1 << 2 = 4 entries.
  uint16_t curve[4] = {0, 100, 200, 65535};
  // The temporary vector lives only until the end of this statement, so the value has to be taken
  // during the call. It is printed later as "unspecified".
  TIFFSetField(tif, TIFF_TAG_EXTRA_SAMPLES, 1, std::vector<uint16_t>{0}.data());
  TIFFSetField(tif, TIFF_TAG_TRANSFER_FUNCTION, curve, curve, curve);
  const std::string text = Print(tif, TIFF_PRINT_CURVES);
  // The lines come in the printer's own order, not that of the calls: Ink Names was set after
  // Thresholding but is printed before it.
  EXPECT_EQ(text,
            "TIFF Directory at offset 0x0 (0)\n"
            "  Subfile Type: reduced-resolution image/transparency mask (5 = 0x5)\n"
            "  Image Width: 5 Image Length: 3\n"
            "  Resolution: 300, 150.5 pixels/cm\n"
            "  Position: 1.5, 2\n"
            "  Bits/Sample: 2\n"
            "  Sample Format: unsigned integer\n"
            "  Compression Scheme: None\n"
            "  Photometric Interpretation: separated\n"
            "  Extra Samples: 1<unspecified>\n"
            "  Ink Names: cyan, ma\\tgenta, yel\\001low, black\n"
            "  Thresholding: halftone or dithered scan\n"
            "  FillOrder: lsb-to-msb\n"
            "  Halftone Hints: light 10 dark 200\n"
            "  Orientation: row 0 rhs, col 0 top\n"
            "  Samples/Pixel: 4\n"
            "  Rows/Strip: (infinite)\n"
            "  Min Sample Value: 1\n"
            "  Max Sample Value: 3\n"
            "  Planar Configuration: single image plane\n"
            "  Page Number: 2-9\n"
            "  Transfer Function: \n"
            "     0:     0     0     0\n"
            "     1:   100   100   100\n"
            "     2:   200   200   200\n"
            "     3: 65535 65535 65535\n")
      << text;
  // Without the curves flag the same tag shrinks to a single line.
  EXPECT_NE(Print(tif, 0).find("  Transfer Function: (present)\n"), std::string::npos);
  TIFFClose(tif);
}

TEST(Printer, ColourMapInFullOrPresent) {
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  brennic_test::SetImageTags(tif, 4, 4, 1, 1, 1, TIFF_PHOTOMETRIC_PALETTE);
  // One bit per sample gives two entries per channel. Each printed row is an index followed by its
  // red, green and blue values, unscaled.
  uint16_t r[2] = {0, 65535}, g[2] = {10, 20}, b[2] = {300, 4000};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_COLOR_MAP, r, g, b));
  EXPECT_NE(Print(tif, TIFF_PRINT_COLORMAP).find("  Color Map: \n       0:     0    10   300\n       1: 65535    20  4000\n"),
            std::string::npos);
  EXPECT_NE(Print(tif, 0).find("  Color Map: (present)\n"), std::string::npos);
  TIFFClose(tif);
}

// One custom tag of every type, each printed in its own format.
TEST(Printer, CustomValuesOfEveryKind) {
  // The two -1 counts make a field variable in length. The 1 before the name means the setter
  // takes a count ahead of the pointer; "Note" has 0 there and is set with the string alone.
  static const TIFFLegacyFieldInfo kInfo[] = {
      {65100, -1, -1, TIFF_TYPE_BYTE, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Bytes")},
      {65101, -1, -1, TIFF_TYPE_SHORT, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Shorts")},
      {65102, -1, -1, TIFF_TYPE_LONG, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Longs")},
      {65103, -1, -1, TIFF_TYPE_SBYTE, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("SBytes")},
      {65104, -1, -1, TIFF_TYPE_SSHORT, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("SShorts")},
      {65105, -1, -1, TIFF_TYPE_SLONG, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("SLongs")},
      {65106, -1, -1, TIFF_TYPE_UNDEFINED, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Opaque")},
      {65107, -1, -1, TIFF_TYPE_RATIONAL, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Ratios")},
      {65108, -1, -1, TIFF_TYPE_FLOAT, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Floats")},
      {65109, -1, -1, TIFF_TYPE_DOUBLE, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Doubles")},
      {65110, -1, -1, TIFF_TYPE_LONG8, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Long8s")},
      {65111, -1, -1, TIFF_TYPE_SLONG8, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("SLong8s")},
      {65112, -1, -1, TIFF_TYPE_IFD8, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Ifd8s")},
      {65113, -1, -1, TIFF_TYPE_ASCII, FIELD_BIT_CUSTOM, 1, 0, const_cast<char*>("Note")},
  };
  MemFile f;
  TIFF* tif = brennic_test::OpenMem(f, "w");
  // The tags must be registered before they can be set. This call returns 0 on success, unlike
  // TIFFSetField.
  ASSERT_EQ(TIFFMergeFieldInfo(tif, kInfo, sizeof(kInfo) / sizeof(kInfo[0])), 0);
  uint8_t bytes[3] = {1, 2, 3};
  // Several values sit where a wrong width or sign would show: 65535 would print as -1 if signed,
  // 70000 does not fit 16 bits, and 1 << 40 does not fit 32.
  uint16_t shorts[2] = {7, 65535};
  uint32_t longs[2] = {70000, 1};
  int8_t sbytes[2] = {-1, 5};
  int16_t sshorts[1] = {-300};
  int32_t slongs[1] = {-70000};
  uint8_t opaque[2] = {0xAB, 0x01};
  // Rationals are passed as floats, not as numerator and denominator pairs.
  float ratios[1] = {0.5f};
  float floats[2] = {1.25f, -2.0f};
  double doubles[1] = {3.0};
  uint64_t long8s[1] = {1ull << 40};
  int64_t slong8s[1] = {-(1ll << 40)};
  uint64_t ifd8s[1] = {0x1234};
  ASSERT_TRUE(TIFFSetField(tif, 65100, 3, bytes));
  ASSERT_TRUE(TIFFSetField(tif, 65101, 2, shorts));
  ASSERT_TRUE(TIFFSetField(tif, 65102, 2, longs));
  ASSERT_TRUE(TIFFSetField(tif, 65103, 2, sbytes));
  ASSERT_TRUE(TIFFSetField(tif, 65104, 1, sshorts));
  ASSERT_TRUE(TIFFSetField(tif, 65105, 1, slongs));
  ASSERT_TRUE(TIFFSetField(tif, 65106, 2, opaque));
  ASSERT_TRUE(TIFFSetField(tif, 65107, 1, ratios));
  ASSERT_TRUE(TIFFSetField(tif, 65108, 2, floats));
  ASSERT_TRUE(TIFFSetField(tif, 65109, 1, doubles));
  ASSERT_TRUE(TIFFSetField(tif, 65110, 1, long8s));
  ASSERT_TRUE(TIFFSetField(tif, 65111, 1, slong8s));
  ASSERT_TRUE(TIFFSetField(tif, 65112, 1, ifd8s));
  ASSERT_TRUE(TIFFSetField(tif, 65113, "a note"));
  // From here on the tags are built in, and several have a format of their own: 179 prints as
  // 1.7900e+02, not 179.000000.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_STO_NITS, 179.0));
  float white[2] = {0.3127f, 0.329f};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_WHITE_POINT, white));
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_DOT_RANGE, 5, 250));
  uint8_t icc[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_ICC_PROFILE, 5u, icc));
  // The count 5 covers the four characters and the newline but not the terminator. The printer
  // adds a newline of its own, hence the two at the end of the expected text.
  ASSERT_TRUE(TIFFSetField(tif, TIFF_TAG_XML_PACKET, 5u, "<x/>\n"));
  const std::string text = Print(tif, 0);
  // Custom values appear in the order they were set, not by tag number: White Point, a
  // low-numbered tag, follows the 651xx ones.
  EXPECT_EQ(text,
            "TIFF Directory at offset 0x0 (0)\n"
            "  Compression Scheme: None\n"
            "  Bytes: 1,2,3\n"
            "  Shorts: 7,65535\n"
            "  Longs: 70000,1\n"
            "  SBytes: -1,5\n"
            "  SShorts: -300\n"
            "  SLongs: -70000\n"
            "  Opaque: 0xab,0x1\n"
            "  Ratios: 0.500000\n"
            "  Floats: 1.250000,-2.000000\n"
            "  Doubles: 3.000000\n"
            "  Long8s: 1099511627776\n"
            "  SLong8s: -1099511627776\n"
            "  Ifd8s: 0x1234\n"
            "  Note: a note\n"
            "  Sample to Nits conversion factor: 1.7900e+02\n"
            "  White Point: 0.3127-0.329\n"
            "  Dot Range: 5-250\n"
            "  ICC Profile: <present>, 5 bytes\n"
            "  XMLPacket (XMP Metadata):\n<x/>\n\n")
      << text;
  TIFFClose(tif);
}

// A tag the reader does not know keeps its values under "Tag N".
TEST(Printer, UnknownTagsPrintUnderTheirNumber) {
  // Only the writing handle gets this definition; the reader below is opened without it and so has
  // no name for the tag.
  static const TIFFLegacyFieldInfo kInfo[] = {
      {65000, -1, -1, TIFF_TYPE_BYTE, FIELD_BIT_CUSTOM, 1, 1, const_cast<char*>("Private")}};
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  ASSERT_EQ(TIFFMergeFieldInfo(w, kInfo, 1), 0);
  brennic_test::SetImageTags(w, 1, 1, 8, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  uint8_t values[3] = {1, 2, 3};
  ASSERT_TRUE(TIFFSetField(w, 65000, 3, values));
  uint8_t pixel = 9;
  ASSERT_EQ(TIFFWriteEncodedStrip(w, 0, &pixel, 1), 1);
  // Closing writes out the pending directory, so it must happen before the same memory file is
  // opened for reading.
  TIFFClose(w);
  brennic_test::MessageLog log;
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  // The leading newline in the pattern ties the match to the start of a line.
  EXPECT_NE(Print(r, 0).find("\n  Tag 65000: 1,2,3\n"), std::string::npos) << Print(r, 0);
  TIFFClose(r);
}

TEST(Printer, ExifDirectory) {
  MemFile f;
  TIFF* w = brennic_test::OpenMem(f, "w");
  brennic_test::SetImageTags(w, 1, 1, 8, 1, 1, TIFF_PHOTOMETRIC_MIN_IS_BLACK);
  uint8_t pixel = 9;
  ASSERT_EQ(TIFFWriteEncodedStrip(w, 0, &pixel, 1), 1);
  // The image's own directory is written first, because the next call replaces the current
  // directory with an empty EXIF one.
  ASSERT_TRUE(TIFFWriteDirectory(w));
  ASSERT_EQ(TIFFCreateEXIFDirectory(w), 0);
  ASSERT_TRUE(TIFFSetField(w, 33434, 0.25));  // ExposureTime
  uint64_t exif = 0;
  // Stores the offset of the written directory in exif. No tag in the image's directory is set to
  // point there, so the reader is handed this offset directly.
  ASSERT_TRUE(TIFFWriteCustomDirectory(w, &exif));
  TIFFClose(w);
  TIFF* r = brennic_test::OpenMem(f, "r");
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(TIFFReadEXIFDirectory(r, exif));
  const std::string text = Print(r, 0);
  EXPECT_NE(text.find("  ExposureTime: 0.250000\n"), std::string::npos) << text;
  TIFFClose(r);
}

}  // namespace
