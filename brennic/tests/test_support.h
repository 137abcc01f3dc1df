// Shared helpers of the library's tests: a growable in-memory file behind the
// client procedures, and message capture.
#ifndef BRENNIC_TESTS_TEST_SUPPORT_H_
#define BRENNIC_TESTS_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "brennic.h"

namespace brennic_test {

// Lets tests run the library without real files and inspect what it wrote, reported and decoded.
// OpenMem passes a MemFile's address as client data, and the static procedures turn that pointer
// back into the struct, so it must stay in place until the handle is closed. The bytes remain
// after closing, which lets a test write an image and reopen the same MemFile for reading.
// MessageLog redirects the process-wide message handlers while it lives. The remaining helpers
// read the corpus manifest and bring decoded images into one plain sample layout for comparison.
struct MemFile {
  std::vector<uint8_t> data;
  uint64_t pos = 0;
  bool allow_map = true;
  int closes = 0;
  // Writes start failing once this many bytes have been written (negative: never).
  int64_t fail_after = -1;
  // Counts accepted bytes, not file size: overwriting the same place counts again towards
  // fail_after.
  int64_t written = 0;
  // Writes that would make the file larger than this are refused.
  uint64_t max_size = UINT64_MAX;

  // Gives a short count at the end of the data and 0 at or past it: with 10 bytes held and pos at
  // 8, a request for 5 returns 2.
  static int32_t Read(void* cd, void* buf, int32_t n) {
    auto* f = static_cast<MemFile*>(cd);
    if (n <= 0 || f->pos >= f->data.size()) return 0;
    uint64_t avail = f->data.size() - f->pos;
    uint64_t k = static_cast<uint64_t>(n) < avail ? static_cast<uint64_t>(n) : avail;
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return static_cast<int32_t>(k);
  }
  // A write is taken whole or refused with 0, and a refusal changes nothing. With fail_after 10000
  // and 9990 bytes written, 20 more are refused, but a later write of 10 still goes through.
  static int32_t Write(void* cd, void* buf, int32_t n) {
    auto* f = static_cast<MemFile*>(cd);
    if (n <= 0) return 0;
    if (f->fail_after >= 0 && f->written + n > f->fail_after) return 0;
    if (f->pos + static_cast<uint64_t>(n) > f->max_size) return 0;
    // Grows only when the write ends past the present data. A gap left by seeking beyond the end
    // is filled with zeros.
    if (f->pos + n > f->data.size()) f->data.resize(f->pos + n);
    std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(n));
    f->pos += static_cast<uint64_t>(n);
    f->written += n;
    return n;
  }
  // The position is not limited to the data; Read and Write deal with one past the end. A negative
  // relative offset arrives as a large unsigned number and works by wrap-around.
  static uint64_t Seek(void* cd, uint64_t off, int whence) {
    auto* f = static_cast<MemFile*>(cd);
    if (whence == 1) off += f->pos;
    if (whence == 2) off += f->data.size();
    f->pos = off;
    return off;
  }
  static int Close(void* cd) {
    static_cast<MemFile*>(cd)->closes++;
    return 0;
  }
  static uint64_t Size(void* cd) { return static_cast<MemFile*>(cd)->data.size(); }
  // Lends out the vector's own buffer, so the address holds only until a write makes the vector
  // grow, and Unmap has nothing to free. Returning 0, for an empty file or with allow_map off,
  // declines the mapping.
  static int Map(void* cd, void** base, uint64_t* size) {
    auto* f = static_cast<MemFile*>(cd);
    if (!f->allow_map || f->data.empty()) return 0;
    *base = f->data.data();
    *size = f->data.size();
    return 1;
  }
  static void Unmap(void*, void*, uint64_t) {}
};

inline TIFF* OpenMem(MemFile& f, const char* mode, const char* name = "mem.tif") {
  // Only the position is reset. The data, the written count and the failure settings carry over
  // from earlier use.
  f.pos = 0;
  return TIFFClientOpen(name, mode, &f, MemFile::Read, MemFile::Write, MemFile::Seek, MemFile::Close,
                        MemFile::Size, MemFile::Map, MemFile::Unmap);
}

// The tags every written test image starts with: its size and how its
// samples are laid out. A negative format leaves SampleFormat unset.
inline void SetImageTags(TIFF* tif, uint32_t width, uint32_t height, uint16_t bps, uint16_t spp, uint16_t planar,
                         uint16_t photometric, int format = -1) {
  TIFFSetField(tif, TIFF_TAG_IMAGE_WIDTH, width);
  TIFFSetField(tif, TIFF_TAG_IMAGE_LENGTH, height);
  TIFFSetField(tif, TIFF_TAG_BITS_PER_SAMPLE, bps);
  TIFFSetField(tif, TIFF_TAG_SAMPLES_PER_PIXEL, spp);
  if (format >= 0) TIFFSetField(tif, TIFF_TAG_SAMPLE_FORMAT, format);
  TIFFSetField(tif, TIFF_TAG_PLANAR_CONFIG, planar);
  TIFFSetField(tif, TIFF_TAG_PHOTOMETRIC, photometric);
}

// Collects every error and warning as "module: message" while alive.
class MessageLog {
 public:
  MessageLog() {
    // Set before the handlers are installed, so that OnError and OnWarning have a log to write to
    // from their first call.
    current_ = this;
    // The plain handlers are switched off, leaving the extended ones to collect messages; the
    // previous four are kept for the destructor.
    old_error_ = TIFFSetErrorHandler(nullptr);
    old_warning_ = TIFFSetWarningHandler(nullptr);
    old_error_ext_ = TIFFSetErrorHandlerExt(OnError);
    old_warning_ext_ = TIFFSetWarningHandlerExt(OnWarning);
  }
  ~MessageLog() {
    TIFFSetErrorHandler(old_error_);
    TIFFSetWarningHandler(old_warning_);
    TIFFSetErrorHandlerExt(old_error_ext_);
    TIFFSetWarningHandlerExt(old_warning_ext_);
    // Logs must not overlap: the end of an inner one clears current_, and the outer one would then
    // collect nothing more.
    current_ = nullptr;
  }
  // A copy would restore the handlers a second time, and current_ would still point at the first
  // object.
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  std::vector<std::string> errors, warnings;

  bool HasError(const std::string& part) const { return Has(errors, part); }
  bool HasWarning(const std::string& part) const { return Has(warnings, part); }
  std::string All() const {
    std::string s;
    for (const auto& e : errors) s += "E " + e + "\n";
    for (const auto& w : warnings) s += "W " + w + "\n";
    return s;
  }

 private:
  static bool Has(const std::vector<std::string>& v, const std::string& part) {
    for (const auto& s : v)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  // Text beyond 1023 characters is cut off. A null module gives an empty prefix, so the entry
  // starts with ": ".
  static std::string Format(const char* module, const char* fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    return std::string(module != nullptr ? module : "") + ": " + buf;
  }
  static void OnError(void*, const char* module, const char* fmt, va_list ap) {
    if (current_ != nullptr) current_->errors.push_back(Format(module, fmt, ap));
  }
  static void OnWarning(void*, const char* module, const char* fmt, va_list ap) {
    if (current_ != nullptr) current_->warnings.push_back(Format(module, fmt, ap));
  }
  // Static because the handlers are plain functions that ignore their client argument and have no
  // other way to find the log.
  static inline MessageLog* current_ = nullptr;
  TIFFErrorHandler old_error_, old_warning_;
  TIFFErrorHandlerExt old_error_ext_, old_warning_ext_;
};

// A fresh file name below the system's temporary folder.
inline std::string TempPath(const std::string& leaf) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr ? dir : "/tmp";
  static int counter = 0;
  // The process id separates test programs running at the same time, and the counter separates
  // calls within one. The file itself is not created.
  return base + "/brennic_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + leaf;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty file.
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}


// One row of the corpus manifest, split into columns by header name.
struct ManifestRow {
  std::map<std::string, std::string> col;
  // Unlike std::map's operator[], this works on a const row and adds nothing. A missing column
  // yields a reference to a static empty string, which stays valid after the call.
  const std::string& operator[](const std::string& k) const {
    static const std::string empty;
    auto it = col.find(k);
    return it == col.end() ? empty : it->second;
  }
};

inline std::string CorpusDir() { return std::string(MEDIA_CORPUS_DIR) + "/tiff"; }

inline std::vector<ManifestRow> ReadManifest() {
  std::vector<ManifestRow> rows;
  std::ifstream in(CorpusDir() + "/MANIFEST.tsv");
  std::string line;
  std::vector<std::string> header;
  // Keeps empty cells, so later columns stay lined up with the header: "a", tab, tab, "b" gives
  // three cells.
  auto split = [](const std::string& l, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : l) {
      if (ch == sep) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    out.push_back(cur);
    return out;
  };
  while (std::getline(in, line)) {
    auto cells = split(line, '\t');
    if (header.empty()) {
      header = cells;
      continue;
    }
    ManifestRow r;
    // A short row simply lacks its last columns, which then read as empty; cells beyond the header
    // are dropped.
    for (size_t i = 0; i < header.size() && i < cells.size(); ++i) r.col[header[i]] = cells[i];
    rows.push_back(r);
  }
  return rows;
}

// The i-th of the " | "-separated per-directory values (the only one if there is one).
inline std::string PerDirectory(const std::string& v, size_t i) {
  // For "8 | 1 | 4", index 1 gives "1" and index 3 gives an empty string; a lone "8" is returned
  // for any index.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = v.find(" | ", start);
    parts.push_back(v.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 3;
  }
  return parts.size() == 1 ? parts[0] : (i < parts.size() ? parts[i] : std::string());
}

// The number in the last parentheses of e.g. "separated(CMYK)(5)".
inline long LastParenNumber(const std::string& v) {
  // Searching from the end skips earlier parentheses, as in the example, which gives 5. Without a
  // parenthesis the result is -1; text that is not a number gives 0.
  size_t open = v.rfind('(');
  return open == std::string::npos ? -1 : std::strtol(v.c_str() + open + 1, nullptr, 10);
}


// The whole image of the current directory as the corpus stores samples: rows
// top to bottom, samples interleaved, one byte per sample up to 8 bits, wider
// samples as little-endian words. Empty on any read failure.
inline std::vector<uint8_t> ReadAllSamples(TIFF* tif) {
  uint32_t width = 0, height = 0;
  uint16_t bps = 1, spp = 1, planar = 1;
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &width);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_PLANAR_CONFIG, &planar);
  // Planar configuration 2 stores each sample in a plane of its own, so there are spp planes of
  // one sample per pixel; otherwise one plane holds them interleaved.
  const int planes = planar == 2 ? spp : 1;
  const int per_plane_samples = planar == 2 ? 1 : spp;
  // Rows are padded to whole bytes: 10 pixels of three 1-bit samples are 30 bits, hence 4 bytes.
  const uint64_t row_bytes = (static_cast<uint64_t>(width) * per_plane_samples * bps + 7) / 8;
  std::vector<std::vector<uint8_t>> plane(planes, std::vector<uint8_t>(row_bytes * height));
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, tl = 0;
    TIFFGetField(tif, TIFF_TAG_TILE_WIDTH, &tw);
    TIFFGetField(tif, TIFF_TAG_TILE_LENGTH, &tl);
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
    const uint64_t tile_row = (static_cast<uint64_t>(tw) * per_plane_samples * bps + 7) / 8;
    for (int p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < height; y += tl)
        for (uint32_t x = 0; x < width; x += tw) {
          if (TIFFReadTile(tif, tile.data(), x, y, 0, static_cast<uint16_t>(p)) < 0) return {};
          // The division leaves no remainder, since TIFF tile widths are multiples of 16 and a
          // tile therefore starts on a byte boundary.
          const uint64_t x_bytes = static_cast<uint64_t>(x) * per_plane_samples * bps / 8;
          // Cuts off the padding of a tile at the right edge. For 8-bit grey, 100 wide with
          // 64-wide tiles, the second tile supplies 36 bytes per row instead of 64.
          const uint64_t copy = std::min<uint64_t>(tile_row, row_bytes - x_bytes);
          for (uint32_t r = 0; r < tl && y + r < height; ++r)
            std::memcpy(plane[p].data() + (y + r) * row_bytes + x_bytes, tile.data() + r * tile_row, copy);
        }
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFF_TAG_ROWS_PER_STRIP, &rps);
    // The default for a missing tag is far larger than any height and means a single strip;
    // clamping also keeps the rounding sum below from overflowing.
    if (rps > height) rps = height;
    const uint32_t strips_per_plane = (height + rps - 1) / rps;
    std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
    for (int p = 0; p < planes; ++p)
      for (uint32_t s = 0; s < strips_per_plane; ++s) {
        // Strips are numbered plane after plane, so plane p starts at p * strips_per_plane. A size
        // of -1 asks for the whole strip.
        int32_t n = TIFFReadEncodedStrip(tif, p * strips_per_plane + s, strip.data(), -1);
        if (n < 0) return {};
        // The last strip may have fewer rows: with height 20 and 8 rows per strip, strip 2 may
        // fill only 4, and the limit keeps the copy inside the plane.
        std::memcpy(plane[p].data() + static_cast<uint64_t>(s) * rps * row_bytes, strip.data(),
                    std::min<uint64_t>(n, row_bytes * (height - s * rps)));
      }
  }
  const int out_width = bps <= 8 ? 1 : bps / 8;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * spp * out_width);
  size_t o = 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < spp; ++c) {
        const int p = planar == 2 ? c : 0;
        const uint64_t index = planar == 2 ? x : static_cast<uint64_t>(x) * spp + c;
        const uint8_t* row = plane[p].data() + y * row_bytes;
        if (bps < 8) {
          uint64_t bit = index * bps;
          unsigned v = 0;
          // Samples are packed from the high bit down and are not scaled: at 4 bits, byte 0xA5
          // gives 10 and then 5.
          for (int b = 0; b < bps; ++b, ++bit) v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
          out[o++] = static_cast<uint8_t>(v);
        } else {
          std::memcpy(out.data() + o, row + index * out_width, out_width);
          o += out_width;
        }
      }
  return out;
}

}  // namespace brennic_test

#endif  // BRENNIC_TESTS_TEST_SUPPORT_H_
