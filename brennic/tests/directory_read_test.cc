// Reading directories: every corpus file against its manifest row, damaged
// files, and small hand-made directories for the repairs.
#include <gtest/gtest.h>

#include "core/handle.h"
#include "test_support.h"

using brennic_test::MemFile;
using brennic_test::MessageLog;
using brennic_test::PerDirectory;

namespace {

// Checks how the library walks, repairs and refuses TIFF directories. Stored corpus files are
// compared with the rows of a manifest, and further tests open kept fuzz inputs or files assembled
// in memory. For the latter, entries are queued in a FileBuilder, Finish lays them out and links
// them, and the bytes are copied into a MemFile that is then opened. A MessageLog is set up ahead
// of each open, so that the warnings and errors raised while the first directory is read can be
// checked too.
TEST(CorpusDirectories, EveryFileMatchesItsManifestRow) {
  auto rows = brennic_test::ReadManifest();
  // Without a minimum, an empty or cut manifest would let the loop below pass without checking
  // anything.
  ASSERT_GE(rows.size(), 40u);
  for (const auto& row : rows) {
    const std::string name = row["file"];
    if (name.rfind("bad_", 0) == 0) continue;
    SCOPED_TRACE(name);
    MessageLog log;
    TIFF* tif = TIFFOpen((brennic_test::CorpusDir() + "/" + name).c_str(), "r");
    ASSERT_NE(tif, nullptr) << log.All();
    const int dirs = std::atoi(row["directories"].c_str());
    EXPECT_EQ(TIFFNumberOfDirectories(tif), dirs);
    EXPECT_EQ(TIFFIsBigTIFF(tif), row["format"] == "BigTIFF" ? 1 : 0);
    EXPECT_EQ(TIFFIsBigEndian(tif), row["byte_order"] == "MM" ? 1 : 0);
    for (int d = 0; d < dirs; ++d) {
      SCOPED_TRACE(d);
      // Opening the file has already read directory 0, so only later rounds move on; reading here
      // at d = 0 would skip the first image.
      if (d > 0) {
        ASSERT_EQ(TIFFReadDirectory(tif), 1) << log.All();
      }
      EXPECT_EQ(TIFFCurrentDirectory(tif), d);
      uint32_t width = 0, height = 0;
      // The getters write through untyped variadic pointers, so each variable must have its tag's
      // exact width: 32 bits for the two dimensions, 16 bits for these others.
      uint16_t bps = 0, spp = 0, photometric = 0, compression = 0, planar = 0, fill = 0, format = 0;
      ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &width));
      ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &height));
      // The defaulted getter supplies a value when the file leaves the tag out, so the manifest
      // column holds the effective value and not only what is stored.
      TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &bps);
      TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
      TIFFGetFieldDefaulted(tif, TIFF_TAG_PHOTOMETRIC, &photometric);
      TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &compression);
      TIFFGetFieldDefaulted(tif, TIFF_TAG_PLANAR_CONFIG, &planar);
      TIFFGetFieldDefaulted(tif, TIFF_TAG_FILL_ORDER, &fill);
      TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLE_FORMAT, &format);
      EXPECT_EQ(std::to_string(width), PerDirectory(row["width"], d));
      EXPECT_EQ(std::to_string(height), PerDirectory(row["height"], d));
      EXPECT_EQ(std::to_string(bps), PerDirectory(row["bits_per_sample"], d));
      EXPECT_EQ(std::to_string(spp), PerDirectory(row["samples_per_pixel"], d));
      EXPECT_EQ(photometric, brennic_test::LastParenNumber(PerDirectory(row["photometric"], d)));
      EXPECT_EQ(compression, brennic_test::LastParenNumber(PerDirectory(row["compression"], d)));
      EXPECT_EQ(std::to_string(planar), PerDirectory(row["planar_config"], d));
      EXPECT_EQ(std::to_string(fill), PerDirectory(row["fill_order"], d));
      EXPECT_EQ(std::to_string(format), PerDirectory(row["sample_format"], d));
      const std::string layout = PerDirectory(row["layout"], d);
      char kind[16] = {};
      // The two layout forms share these variables. "tiles 64x32 x6" gives a = 64, b = 32, count =
      // 6, while "strips x4 rows/strip 16" gives count = 4, a = 16 and leaves b at 0. The width 15
      // in the formats leaves room in kind for the terminating NUL.
      unsigned a = 0, b = 0, count = 0;
      if (layout.rfind("tiles", 0) == 0) {
        ASSERT_EQ(std::sscanf(layout.c_str(), "%15s %ux%u x%u", kind, &a, &b, &count), 4) << layout;
        EXPECT_TRUE(TIFFIsTiled(tif));
        uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
        TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &tl);
        EXPECT_EQ(tw, a);
        EXPECT_EQ(tl, b);
        EXPECT_EQ(TIFFNumberOfTiles(tif), count);
      } else {
        ASSERT_EQ(std::sscanf(layout.c_str(), "%15s x%u rows/strip %u", kind, &count, &a), 3) << layout;
        EXPECT_FALSE(TIFFIsTiled(tif));
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
        EXPECT_EQ(rps, a);
        EXPECT_EQ(TIFFNumberOfStrips(tif), count);
      }
      const std::string extra = PerDirectory(row["extra_tags"], d);
      // The prefix is 13 characters long, so the list starts at index 13. "ExtraSamples=2,0" has
      // one comma and so two kinds; atoi stops at the comma, which means only the first kind is
      // compared.
      if (extra.rfind("ExtraSamples=", 0) == 0 && extra.size() > 13) {
        uint16_t n = 0;
        uint16_t* kinds = nullptr;
        ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_EXTRA_SAMPLES, &n, &kinds));
        EXPECT_EQ(n, std::count(extra.begin(), extra.end(), ',') + 1);
        EXPECT_EQ(kinds[0], std::atoi(extra.c_str() + 13));
      }
      if (extra.rfind("ColorMap(", 0) == 0) {
        uint16_t *r = nullptr, *g = nullptr, *bl = nullptr;
        EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_COLOR_MAP, &r, &g, &bl));
        // A colour map holds three channels of 2^bps entries, so 8 bits give 3 << 8 = 768. The
        // manifest's number starts after the 9 characters of "ColorMap(".
        EXPECT_EQ(3u << bps, static_cast<unsigned>(std::atoi(extra.c_str() + 9)));
      }
    }
    // The chain must end exactly where the manifest says; a further directory would return 1 here.
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    // Only the unsupported codec may complain, and only that it is not configured.
    if (name.find("deflate") != std::string::npos) {
      EXPECT_TRUE(log.HasError("Deflate compression support is not configured")) << log.All();
    } else if (row["expected_behaviour"] == "reads without warnings") {
      // Tags of other standards and of codecs not built are merely unknown.
      for (const auto& w : log.warnings) EXPECT_NE(w.find("Unknown field with tag"), std::string::npos) << w;
      for (const auto& e : log.errors) EXPECT_NE(e.find("not configured"), std::string::npos) << e;
    }
    TIFFClose(tif);
  }
}

std::string Corpus(const char* name) { return brennic_test::CorpusDir() + "/" + name; }

TEST(CorpusDirectories, DamagedFilesAreReportedNotFatal) {
  {
    MessageLog log;
    TIFF* tif = TIFFOpen(Corpus("bad_ifd_loop_self.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Counting stops at a directory already seen, and reading on returns 0 instead of circling.
    // Directory 0 must still be selectable after that failed read.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 1);
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    EXPECT_EQ(TIFFSetDirectory(tif, 0), 1);
    TIFFClose(tif);
  }
  {
    MessageLog log;
    // Several strips without byte counts cannot be guessed safely: refused.
    EXPECT_EQ(TIFFOpen(Corpus("bad_no_stripbytecounts.tif").c_str(), "r"), nullptr);
    EXPECT_TRUE(log.HasError("TIFF directory is missing required \"StripByteCounts\" field"));
  }
  for (const char* name : {"bad_absurd_dimensions.tif", "bad_strip_offset_beyond_eof.tif", "bad_truncated_strip.tif",
                           "bad_lzw_corrupt_codes.tif"}) {
    MessageLog log;
    // Only the open is tested: no strip is read, so damage in the pixel data or its placement must
    // not stop the directory from loading.
    TIFF* tif = TIFFOpen(Corpus(name).c_str(), "r");
    ASSERT_NE(tif, nullptr) << name << log.All();
    TIFFClose(tif);
  }
}

// A little-endian classic file made entry by entry.
class FileBuilder {
 public:
  // Starts with a bare header whose first-directory offset is zero until Finish fills it in. The
  // classic header is 8 bytes with the offset at 4; the BigTIFF one is 16 bytes with the offset at
  // 8, after the offset size 8 and a zero word.
  explicit FileBuilder(bool big = false) : big_(big) {
    if (big) {
      bytes_ = {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    } else {
      bytes_ = {'I', 'I', 42, 0, 0, 0, 0, 0};
    }
  }
  // One directory entry before layout. The count is written as given and is not compared with the
  // size of data, which holds the values already in little-endian order.
  struct Entry {
    uint16_t tag, type;
    uint64_t count;
    std::vector<uint8_t> data;
  };
  // Entries are neither sorted nor merged, so a test can produce unsorted or duplicate tags on
  // purpose.
  void Add(uint16_t tag, uint16_t type, uint64_t count, std::vector<uint8_t> data) {
    entries_.push_back({tag, type, count, std::move(data)});
  }
  // More values for the entry added last.
  void AppendToLast(const std::vector<uint8_t>& more) {
    // Needs an earlier Add since the last Finish. The count is not raised, so that Add must
    // already declare the full number: count 2 with one LONG, then the second LONG here.
    entries_.back().data.insert(entries_.back().data.end(), more.begin(), more.end());
  }
  void Short(uint16_t tag, uint16_t v) { Add(tag, TIFF_TYPE_SHORT, 1, {uint8_t(v), uint8_t(v >> 8)}); }
  void Long(uint16_t tag, uint32_t v) { Add(tag, TIFF_TYPE_LONG, 1, Le32(v)); }
  static std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  // Returns the offset of the data itself, before padding. The pad byte keeps the file length
  // even, so whatever is appended next starts on a word boundary, as TIFF requires of directories
  // and values.
  size_t AppendData(const std::vector<uint8_t>& d) {
    size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    if (bytes_.size() & 1) bytes_.push_back(0);
    return at;
  }
  // Writes the directory (out-of-line data first) and links it from the header
  // or `link_at`; returns the directory offset.
  uint64_t Finish(uint64_t next = 0, uint64_t* link_field = nullptr, uint16_t forced_count = 0) {
    const size_t inline_size = big_ ? 8 : 4;
    std::vector<std::vector<uint8_t>> fields;
    // All value fields are settled before any entry is written: AppendData grows the file, and
    // doing that between entries would put data in the middle of the directory.
    for (auto& e : entries_) {
      std::vector<uint8_t> v(inline_size, 0);
      // Values that fit are stored in the field itself, left-aligned and zero-padded; others are
      // replaced by their offset. An 8-byte RATIONAL therefore goes out of line in a classic file
      // but stays inline in BigTIFF.
      if (e.data.size() <= inline_size) {
        std::copy(e.data.begin(), e.data.end(), v.begin());
      } else {
        uint64_t at = AppendData(e.data);
        for (size_t i = 0; i < inline_size; ++i) v[i] = uint8_t(at >> (8 * i));
      }
      fields.push_back(v);
    }
    // Taken only now, since the out-of-line data above has moved the end of the file.
    uint64_t dir = bytes_.size();
    // A forced count changes only the number written, not the entries that follow it. Zero means
    // the real count.
    uint64_t n = forced_count ? forced_count : entries_.size();
    Put(n, big_ ? 8 : 2);
    for (size_t i = 0; i < entries_.size(); ++i) {
      Put(entries_[i].tag, 2);
      Put(entries_[i].type, 2);
      Put(entries_[i].count, big_ ? 8 : 4);
      bytes_.insert(bytes_.end(), fields[i].begin(), fields[i].end());
    }
    // Hands back where the next-directory field lies, so that a caller can Patch it once a later
    // directory's offset is known.
    if (link_field) *link_field = bytes_.size();
    Put(next, big_ ? 8 : 4);
    // Only the first Finish sets the header. Later directories are reached through a next link, an
    // offset stored in a tag, or a header changed with Patch.
    if (first_) {
      for (size_t i = 0; i < (big_ ? 8u : 4u); ++i) bytes_[(big_ ? 8 : 4) + i] = uint8_t(dir >> (8 * i));
      first_ = false;
    }
    // The queue is emptied but the bytes stay, so the next Add begins another directory in the
    // same file.
    entries_.clear();
    return dir;
  }
  // Overwrites a whole offset field, 4 bytes in a classic file and 8 in BigTIFF, all of which must
  // already exist in bytes_.
  void Patch(uint64_t at, uint64_t v) {
    for (size_t i = 0; i < (big_ ? 8u : 4u); ++i) bytes_[at + i] = uint8_t(v >> (8 * i));
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  // Appends the low n bytes of v, lowest first: Put(0x1234, 2) adds 0x34, 0x12. n may be at most
  // 8.
  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
  }
  bool big_;
  bool first_ = true;
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

// A 1000 x 1000 one-strip grey image whose pixels are not stored: enough for
// directory reading.
void AddGreyImage(FileBuilder& b, uint32_t width, uint32_t height, uint32_t byte_count, uint32_t offset) {
  // The tags go in ascending order, so this image alone raises no sorting warning. Rows per strip
  // equal to the height makes a single strip, and its offset and byte count are written unchecked,
  // so a caller can place it outside the file.
  b.Long(TIFF_TAG_IMAGE_WIDTH, width);
  b.Long(TIFF_TAG_IMAGE_LENGTH, height);
  b.Short(TIFF_TAG_BITS_PER_SAMPLE, 8);
  b.Short(TIFF_TAG_PHOTOMETRIC, 1);
  b.Long(TIFF_TAG_STRIP_OFFSETS, offset);
  b.Long(TIFF_TAG_ROWS_PER_STRIP, height);
  b.Long(TIFF_TAG_STRIP_BYTE_COUNTS, byte_count);
}

TEST(DirectoryRead, RepairsAndChopping) {
  MessageLog log;
  FileBuilder b;
  // The pixels really are stored here, because a strip is only chopped when it lies within the
  // file, as the last part of this test shows.
  size_t pixels = b.AppendData(std::vector<uint8_t>(1000 * 1000, 7));
  AddGreyImage(b, 1000, 1000, 1000 * 1000, static_cast<uint32_t>(pixels));
  b.Add(TIFF_TAG_X_RESOLUTION, TIFF_TYPE_RATIONAL, 1, {5, 0, 0, 0, 0, 0, 0, 0});  // 5/0
  // Orientation (274) after XResolution (282) breaks the ascending order and brings the sorting
  // warning expected below.
  b.Short(TIFF_TAG_ORIENTATION, 1);
  b.Short(TIFF_TAG_ORIENTATION, 3);  // duplicate: the first wins
  // The count of 3 leaves out the zero that pads the 4-byte field, so the value as declared has no
  // terminator.
  b.Add(TIFF_TAG_MAKE, TIFF_TYPE_ASCII, 3, {'a', 'b', 'c'});  // no terminating NUL
  b.Add(40001, TIFF_TYPE_SHORT, 2, {1, 0, 2, 0});             // unknown tag
  b.Finish();
  MemFile mem;
  mem.data = b.bytes();
  TIFF* tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr) << log.All();
  // One uncompressed strip read as 8-row strips of 8000 bytes.
  EXPECT_EQ(TIFFNumberOfStrips(tif), 125u);
  // The getter returns the arrays made by chopping, not the file's own: 125 strips of 8 rows by
  // 1000 bytes cover the original 1,000,000 bytes exactly.
  uint64_t* counts = nullptr;
  TIFFGetField(tif, TIFF_TAG_STRIP_BYTE_COUNTS, &counts);
  EXPECT_EQ(counts[0], 8000u);
  uint32_t rps = 0;
  TIFFGetField(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
  EXPECT_EQ(rps, 8u);
  // Starts at -1 so that the 0 expected for 5/0 can only have come from the getter.
  float xres = -1;
  EXPECT_TRUE(TIFFGetField(tif, TIFF_TAG_X_RESOLUTION, &xres));
  EXPECT_EQ(xres, 0.0f);
  uint16_t orientation = 0;
  TIFFGetField(tif, TIFF_TAG_ORIENTATION, &orientation);
  EXPECT_EQ(orientation, 1);
  EXPECT_TRUE(log.HasWarning("Invalid TIFF directory; tags are not sorted in ascending order"));
  char* make = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_MAKE, &make));
  EXPECT_STREQ(make, "abc");
  EXPECT_TRUE(log.HasWarning("ASCII value for tag \"Make\" does not end in null byte"));
  EXPECT_TRUE(log.HasWarning("Unknown field with tag 40001 (0x9c41) encountered"));
  // An unknown tag returns a 32-bit count beside its array, whereas the count of ExtraSamples is
  // 16 bits; too narrow a variable here would be written past its end.
  uint32_t n = 0;
  uint16_t* values = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, 40001, &n, &values));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(values[1], 2);
  EXPECT_STREQ(TIFFFindField(tif, 40001, 0)->name, "Tag 40001");
  TIFFClose(tif);

  // The same file without chopping keeps its single strip.
  tif = brennic_test::OpenMem(mem, "rc");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
  TIFFClose(tif);

  // A strip that does not lie in the file is not split into arrays for it.
  FileBuilder lost;
  // This file is only 98 bytes long: an 8-byte header and a 90-byte directory of seven entries. A
  // strip of 1,000,000 bytes at offset 8 runs far past its end.
  AddGreyImage(lost, 1000, 1000, 1000 * 1000, 8);
  lost.Finish();
  MemFile short_file;
  short_file.data = lost.bytes();
  tif = brennic_test::OpenMem(short_file, "r");
  ASSERT_NE(tif, nullptr) << log.All();
  EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
  TIFFClose(tif);
}

// Kept fuzz inputs whose directories once made the reader allocate and touch
// gigabytes (an image of 2^32 - 1 rows, a single strip chopped into tens of
// millions of pieces): each directory is refused or read with strip arrays
// no larger than the file could fill.
TEST(DirectoryRead, HostileDimensionsKeepStripArraysBounded) {
  MessageLog log;
  for (const char* leaf : {"oom_tall_image_strip_arrays", "oom_chop_single_strip"}) {
    MemFile mem;
    mem.data = brennic_test::ReadFileBytes(std::string(MEDIA_SOURCE_DIR) + "/brennic/tests/regress/" +
                                           leaf);
    ASSERT_FALSE(mem.data.empty()) << leaf;
    mem.data.pop_back();  // the fuzz target's options byte
    // Each input is opened both with mapping allowed and through the read procedures, since the
    // two ways of reading can check sizes differently.
    for (bool map : {true, false}) {
      mem.allow_map = map;
      TIFF* tif = brennic_test::OpenMem(mem, "r");
      ASSERT_NE(tif, nullptr) << leaf << log.All();
      int directories = 0;
      do {
        ++directories;
        // Looks into the handle itself, as the size of the strip arrays is what matters. The body
        // runs before the first TIFFReadDirectory because the open has already loaded one
        // directory.
        EXPECT_EQ(tif->dir.stripCount, 1u) << leaf;
      } while (TIFFReadDirectory(tif));
      EXPECT_EQ(directories, 1) << leaf;
      TIFFClose(tif);
    }
  }

  // Read through the procedures, a strip whose byte count (here 1.5 GiB)
  // passes the end of the file is refused before a buffer is made for it.
  FileBuilder b;
  size_t pixels = b.AppendData(std::vector<uint8_t>(2 * 16, 9));
  b.Long(TIFF_TAG_IMAGE_WIDTH, 16);
  b.Long(TIFF_TAG_IMAGE_LENGTH, 2);
  b.Short(TIFF_TAG_BITS_PER_SAMPLE, 8);
  b.Short(TIFF_TAG_PHOTOMETRIC, 1);
  // Two strips of one 16-byte row each, at offsets 8 and 24. The count is 2 from the start because
  // AppendToLast adds bytes only.
  b.Add(TIFF_TAG_STRIP_OFFSETS, TIFF_TYPE_LONG, 2, FileBuilder::Le32(uint32_t(pixels)));
  b.AppendToLast(FileBuilder::Le32(uint32_t(pixels + 16)));
  b.Long(TIFF_TAG_ROWS_PER_STRIP, 1);
  // 0x60000000 is 1610612736 bytes for strip 0; strip 1 keeps its true 16.
  b.Add(TIFF_TAG_STRIP_BYTE_COUNTS, TIFF_TYPE_LONG, 2, FileBuilder::Le32(0x60000000u));
  b.AppendToLast(FileBuilder::Le32(16));
  b.Finish();
  MemFile mem;
  mem.data = b.bytes();
  mem.allow_map = false;
  TIFF* tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr) << log.All();
  std::vector<uint8_t> row(16);
  EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, row.data(), -1), -1);
  EXPECT_TRUE(log.HasError("TIFFFillStrip: Read error at scanline")) << log.All();
  // The bytes available run from the strip's offset to the end of the file, directory included:
  // 146 - 8 = 138 in this layout.
  EXPECT_TRUE(log.HasError("; got " + std::to_string(mem.data.size() - pixels) + " bytes, expected 1610612736"));
  // A buffer still below 1 MiB shows that the claimed size was never allocated.
  EXPECT_LT(tif->rawBufSize, 1 << 20);
  // The failure of strip 0 must leave the handle usable, so the intact strip 1 still decodes.
  ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, row.data(), -1), 16);
  EXPECT_EQ(row[15], 9);
  TIFFClose(tif);
}

TEST(DirectoryRead, BogusByteCountsPaletteAndRequiredFields) {
  {
    MessageLog log;
    FileBuilder b;
    size_t pixels = b.AppendData(std::vector<uint8_t>(40 * 30, 1));
    // A byte count of 0 with a valid offset is the bogus value; the reader replaces it by 40 x 30
    // x 1 byte = 1200.
    AddGreyImage(b, 40, 30, 0, static_cast<uint32_t>(pixels));
    b.Finish();
    MemFile mem;
    mem.data = b.bytes();
    TIFF* tif = brennic_test::OpenMem(mem, "rc");
    ASSERT_NE(tif, nullptr) << log.All();
    EXPECT_TRUE(log.HasWarning("Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"));
    uint64_t* counts = nullptr;
    TIFFGetField(tif, TIFF_TAG_STRIP_BYTE_COUNTS, &counts);
    EXPECT_EQ(counts[0], 1200u);
    TIFFClose(tif);
  }
  {
    MessageLog log;
    FileBuilder b;
    AddGreyImage(b, 8, 8, 64, 8);
    b.Short(TIFF_TAG_PHOTOMETRIC, 3);  // palette without a colour map; first Photometric wins, so replace:
    b.Finish();
    // Rebuild with Photometric 3 only.
    FileBuilder c;
    c.Long(TIFF_TAG_IMAGE_WIDTH, 8);
    c.Long(TIFF_TAG_IMAGE_LENGTH, 8);
    c.Short(TIFF_TAG_BITS_PER_SAMPLE, 8);
    c.Short(TIFF_TAG_PHOTOMETRIC, 3);
    c.Long(TIFF_TAG_STRIP_OFFSETS, 8);
    c.Long(TIFF_TAG_STRIP_BYTE_COUNTS, 64);
    c.Finish();
    MemFile mem;
    mem.data = c.bytes();
    mem.data.resize(mem.data.size() + 64);
    TIFF* tif = brennic_test::OpenMem(mem, "r");
    ASSERT_NE(tif, nullptr) << log.All();
    // Palette data without a colour map is not refused but read as Photometric 1, min-is-black.
    // The starting 0 is a different value, so a getter that wrote nothing would fail the check.
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFF_TAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(photometric, 1);
    TIFFClose(tif);
  }
  {
    MessageLog log;
    FileBuilder b;
    // Both dimensions are absent, yet the error names ImageLength.
    b.Short(TIFF_TAG_BITS_PER_SAMPLE, 8);
    b.Long(TIFF_TAG_STRIP_OFFSETS, 8);
    b.Finish();
    MemFile mem;
    mem.data = b.bytes();
    EXPECT_EQ(brennic_test::OpenMem(mem, "r"), nullptr);
    EXPECT_TRUE(log.HasError("MissingRequired: TIFF directory is missing required \"ImageLength\" field")) << log.All();
  }
  {
    MessageLog log;
    FileBuilder b;
    b.Long(TIFF_TAG_IMAGE_WIDTH, 8);
    b.Long(TIFF_TAG_IMAGE_LENGTH, 8);
    b.Finish(0, nullptr, 4097);
    MemFile mem;
    mem.data = b.bytes();
    // Pads the file by 4097 entries of 12 bytes, so that the directory it claims would fit. The
    // refusal must then come from the limit on the count and not from running out of file.
    mem.data.resize(mem.data.size() + 4097 * 12);
    EXPECT_EQ(brennic_test::OpenMem(mem, "r"), nullptr);
    EXPECT_TRUE(log.HasError("Sanity check on directory count failed, this is probably not a valid IFD offset"));
  }
  {
    // Zero-entry directories: refused when mapped, read (and then missing
    // fields) when not.
    MessageLog log;
    FileBuilder b;
    b.Finish();
    MemFile mem;
    mem.data = b.bytes();
    EXPECT_EQ(brennic_test::OpenMem(mem, "r"), nullptr);
    EXPECT_TRUE(log.HasError("zero tag directories not supported"));
    // The first open's message would otherwise still be in the log and defeat the check that the
    // second open does not raise it.
    log.errors.clear();
    EXPECT_EQ(brennic_test::OpenMem(mem, "rm"), nullptr);
    EXPECT_FALSE(log.HasError("zero tag directories not supported"));
    EXPECT_TRUE(log.HasError("\"ImageLength\""));
  }
}

TEST(DirectoryRead, ChainsLoopsSubdirectoriesAndExif) {
  MessageLog log;
  FileBuilder b(/*big=*/true);
  // EXIF directory.
  b.Add(33434, TIFF_TYPE_RATIONAL, 1, {1, 0, 0, 0, 50, 0, 0, 0});  // ExposureTime 1/50
  b.Add(37382, TIFF_TYPE_RATIONAL, 1, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});  // SubjectDistance: infinity
  b.Add(36864, TIFF_TYPE_UNDEFINED, 4, {'0', '2', '3', '0'});
  b.Add(34855, TIFF_TYPE_SHORT, 2, {100, 0, 200, 0});
  uint64_t exif = b.Finish();
  // Two images; the second links back to the first.
  std::vector<uint8_t> pixels(16, 9);
  // Both images share these 16 bytes, as 4 x 4 and as 2 x 8.
  size_t data = b.AppendData(pixels);
  AddGreyImage(b, 4, 4, 16, static_cast<uint32_t>(data));
  // Two bytes of the offset are enough: the EXIF directory's values all fit inline, so it starts
  // at 16, directly after the BigTIFF header.
  b.Add(TIFF_TAG_EXIF_IFD, TIFF_TYPE_IFD8, 1, {uint8_t(exif), uint8_t(exif >> 8), 0, 0, 0, 0, 0, 0});
  uint64_t link1 = 0;
  uint64_t first = b.Finish(0, &link1);
  // The chain starts at `first` only if it is the first Finish; EXIF was first,
  // so point the header at the image directory.
  b.Patch(8, first);
  AddGreyImage(b, 2, 8, 16, static_cast<uint32_t>(data));
  // This link back to the first image and the patch below make the chain first, second, first.
  uint64_t second = b.Finish(first);
  b.Patch(link1, second);
  MemFile mem;
  mem.data = b.bytes();
  TIFF* tif = brennic_test::OpenMem(mem, "r");
  ASSERT_NE(tif, nullptr) << log.All();
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
  EXPECT_EQ(TIFFCurrentDirOffset(tif), first);
  EXPECT_FALSE(TIFFLastDirectory(tif));
  ASSERT_EQ(TIFFReadDirectory(tif), 1);
  uint32_t w = 0;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(TIFFReadDirectory(tif), 0);  // back to the first: a loop, no message
  // Selecting by index must still work after the loop has ended a read.
  ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
  EXPECT_EQ(TIFFCurrentDirectory(tif), 1);
  ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
  uint64_t exif_offset = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFF_TAG_EXIF_IFD, &exif_offset));
  EXPECT_EQ(exif_offset, exif);
  ASSERT_EQ(TIFFReadEXIFDirectory(tif, exif_offset), 1) << log.All();
  double exposure = 0, distance = 0;
  ASSERT_TRUE(TIFFGetField(tif, 33434, &exposure)) << log.All();
  // The value passes through a float before it is returned as a double, so a plain 1.0 / 50 would
  // differ by more than the comparison allows.
  EXPECT_DOUBLE_EQ(exposure, static_cast<float>(1.0 / 50));
  ASSERT_TRUE(TIFFGetField(tif, 37382, &distance));
  // A numerator of 0xFFFFFFFF stands for infinity and is handed back as -1.
  EXPECT_EQ(distance, -1.0);
  uint8_t* version = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, 36864, &version));
  // Four bytes without a terminator, so the length has to be given explicitly.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(version), 4), "0230");
  uint16_t iso_count = 0;
  uint16_t* iso = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, 34855, &iso_count, &iso));
  EXPECT_EQ(iso_count, 2);
  EXPECT_EQ(iso[1], 200);
  // Takes a file offset, not an index, and leads from the EXIF directory back to an image
  // directory.
  ASSERT_EQ(TIFFSetSubDirectory(tif, second), 1);
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &w);
  EXPECT_EQ(w, 2u);
  TIFFClose(tif);
}

}  // namespace
