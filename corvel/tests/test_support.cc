/*
 * Drives the JPEG library from tests and records what it reports. Fatal errors longjmp back into
 * TestDecoder::Run, which returns their code, while emitted messages are collected as parallel
 * lists of codes and texts. Streams come from memory or from a source that hands out small
 * windows, suspending if asked; after a suspension the caller widens the window and repeats the
 * same library call. ReadCoefficients combines these to dump a stream's blocks and quantisation
 * steps. StreamBuilder assembles small streams, its methods appending in call order.
 */
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/messages.h"

namespace corvel_test {
namespace {

void JumpFatal(common_object* o) {
  // The cast works because pub is the first member of RecordingErrors, so both share one address.
  auto* errors = reinterpret_cast<RecordingErrors*>(o->error_handler);
  errors->fatal_code = o->error_handler->code;
  // The text is formatted before the jump, as longjmp does not return here.
  o->error_handler->format(o, errors->fatal_text);
  std::longjmp(errors->jump, 1);
}

void RecordEmit(common_object* o, int level) {
  auto* errors = reinterpret_cast<RecordingErrors*>(o->error_handler);
  // Codes and texts are pushed together for every level, traces included; TestDecoder::Text relies
  // on equal indices in both lists.
  if (errors->emitted_codes) errors->emitted_codes->push_back(o->error_handler->code);
  if (errors->emitted_texts) {
    char text[200];
    o->error_handler->format(o, text);
    errors->emitted_texts->push_back(text);
  }
  // Counted as the standard emit does, but never printed.
  if (level < 0) {
    errors->warnings_seen++;
    o->error_handler->warning_count++;
  }
}


// Returning 0 tells the library to suspend. With chunk 300, a 700-byte stream is handed out as
// 300, 300 and 100 bytes, then 0.
uint8_t TrickleFill(decompress_object* o) {
  auto* s = reinterpret_cast<TrickleSource*>(o->source);
  s->fills++;
  // In suspend mode the window is left untouched; ExposeOneMore is what widens it.
  if (s->suspend) return 0;
  // Pays off a skip that ran past the last window before new bytes are shown.
  while (s->skip_pending > 0 && s->end < s->data->size()) {
    s->end++;
    s->skip_pending--;
  }
  if (s->end >= s->data->size()) return 0;
  size_t n = std::min(s->chunk, s->data->size() - s->end);
  s->pub.next_byte = s->data->data() + s->end;
  s->pub.bytes_available = n;
  s->end += n;
  return 1;
}
// Skips what is there and remembers the rest, as a suspending source must.
void TrickleSkip(decompress_object* o, long count) {
  auto* s = reinterpret_cast<TrickleSource*>(o->source);
  if (count <= 0) return;
  // Skipping 10 with 4 available moves the window by 4 and leaves 6 pending for the next fill.
  size_t n = std::min(static_cast<size_t>(count), s->pub.bytes_available);
  s->pub.next_byte += n;
  s->pub.bytes_available -= n;
  s->skip_pending += static_cast<size_t>(count) - n;
  if (!s->suspend) s->end = static_cast<size_t>(s->pub.next_byte - s->data->data()) + s->pub.bytes_available;
}
void TrickleNothing(decompress_object*) {}

}  // namespace

error_manager* InstallRecordingErrors(RecordingErrors* errors, bool record) {
  // Must come first: it fills in the whole table, and would overwrite the replacements below.
  jpeg_std_error(&errors->pub);
  errors->pub.fatal_error = JumpFatal;
  if (record) errors->pub.emit = RecordEmit;
  return &errors->pub;
}

TestDecoder::TestDecoder() {
  d.user_data = nullptr;  // kept by creation
  // The handler has to be in place before creation, which may already report through it.
  d.error_handler = InstallRecordingErrors(&errors, true);
  // These point into this object, one reason it cannot be copied.
  errors.emitted_codes = &codes;
  errors.emitted_texts = &texts;
  jpeg_create_decompress(&d);
}

TestDecoder::~TestDecoder() { jpeg_destroy_decompress(&d); }

int TestDecoder::ReadHeader(const std::vector<uint8_t>& bytes, int* result, bool require_image) {
  int r = 0;
  int code = Run([&] {
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    r = jpeg_read_header(&d, require_image);
  });
  // After a fatal error r is still 0, so the caller sees 0 here and the code as return value.
  if (result) *result = r;
  return code;
}

int TestDecoder::Count(int code) const {
  int n = 0;
  for (int c : codes) n += c == code;
  return n;
}

std::string TestDecoder::Text(int code) const {
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == code) return texts[i];
  return "";
}

void InstallTrickle(TrickleSource* s, decompress_object* d, const std::vector<uint8_t>* data, bool suspend) {
  s->pub = {};
  s->pub.next_byte = data->data();
  // An empty window makes the first read go through TrickleFill.
  s->pub.bytes_available = 0;
  s->pub.start = TrickleNothing;
  s->pub.fill = TrickleFill;
  s->pub.skip = TrickleSkip;
  s->pub.resync = jpeg_resync_to_restart;
  s->pub.finish = TrickleNothing;
  // Only the pointer is kept, so the vector and s must outlive the decoding.
  s->data = data;
  s->suspend = suspend;
  d->source = &s->pub;
}

void ExposeOneMore(TrickleSource* s) {
  size_t pos = static_cast<size_t>(s->pub.next_byte - s->data->data());
  // One byte more than the library left unread, clamped to the stream's end. With 3 unread bytes
  // at offset 10, the window becomes offsets 10 to 13.
  size_t end = std::min(s->data->size(), pos + s->pub.bytes_available + 1);
  // Pending skips consume the new byte first, so a call may expose nothing and the caller has to
  // loop.
  while (s->skip_pending > 0 && pos < end) {
    pos++;
    s->skip_pending--;
  }
  s->pub.next_byte = s->data->data() + pos;
  s->pub.bytes_available = end - pos;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

StreamBuilder& StreamBuilder::Bytes(std::initializer_list<int> bytes) {
  for (int b : bytes) data_.push_back(static_cast<uint8_t>(b));
  return *this;
}

StreamBuilder& StreamBuilder::Raw(const std::vector<uint8_t>& bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return *this;
}

StreamBuilder& StreamBuilder::Segment(int code, const std::vector<uint8_t>& data, int length) {
  // The length field counts its own two bytes but not the marker: 65 data bytes give 67, written
  // 00 43. An explicit length lets a test write a field that disagrees with the data.
  if (length < 0) length = static_cast<int>(data.size()) + 2;
  Bytes({0xFF, code, length >> 8, length & 0xFF});
  return Raw(data);
}

StreamBuilder& StreamBuilder::Sof(int code, int width, int height, const std::vector<std::array<int, 4>>& comps) {
  // Height precedes width in a frame header, the reverse of the parameter order.
  std::vector<uint8_t> d = {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                            static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                            static_cast<uint8_t>(comps.size())};
  for (const auto& c : comps) {
    d.push_back(static_cast<uint8_t>(c[0]));
    // Both sampling factors share a byte, so {1, 2, 2, 0} becomes 01 22 00.
    d.push_back(static_cast<uint8_t>((c[1] << 4) | c[2]));
    d.push_back(static_cast<uint8_t>(c[3]));
  }
  return Segment(code, d);
}

StreamBuilder& StreamBuilder::Sos(const std::vector<std::array<int, 3>>& comps, int ss, int se, int ah, int al) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(comps.size())};
  for (const auto& c : comps) {
    d.push_back(static_cast<uint8_t>(c[0]));
    d.push_back(static_cast<uint8_t>((c[1] << 4) | c[2]));
  }
  d.push_back(static_cast<uint8_t>(ss));
  d.push_back(static_cast<uint8_t>(se));
  // Ah 2 with Al 1 is stored as 0x21. Entropy-coded data is not added here; callers append it with
  // Bytes or Raw.
  d.push_back(static_cast<uint8_t>((ah << 4) | al));
  return Segment(0xDA, d);
}

StreamBuilder& StreamBuilder::Dqt(int table, int value) {
  // One selector byte plus 64 steps; the selector's high four bits must stay 0 to mean 8-bit
  // steps.
  std::vector<uint8_t> d(65, static_cast<uint8_t>(value));
  d[0] = static_cast<uint8_t>(table);
  return Segment(0xDB, d);
}

StreamBuilder& StreamBuilder::StandardDht() {
  std::vector<uint8_t> d = {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                            0,    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<uint8_t> ac = {
      0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12,
      0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
      0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a,
      0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47,
      0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
      0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
      0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2,
      0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
      0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
      0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
  // Both tables travel in one segment. In each, the sixteen counts must add up to the number of
  // symbols after them.
  d.insert(d.end(), ac.begin(), ac.end());
  return Segment(0xC4, d);
}

StreamBuilder& StreamBuilder::Jfif(int major, int minor) {
  // TranscodeParameters.JfifVersionAndDensity compares the unit and density bytes, so changing
  // them here breaks that test.
  return Segment(0xE0, {'J', 'F', 'I', 'F', 0, static_cast<uint8_t>(major), static_cast<uint8_t>(minor), 1, 0, 72, 0,
                        72, 0, 0});
}

StreamBuilder& StreamBuilder::Adobe(int transform) {
  return Segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, static_cast<uint8_t>(transform)});
}

std::string CorpusPath(const std::string& name) { return std::string(MEDIA_CORPUS_DIR) + "/jpeg/" + name; }

// A trailing empty cell is dropped ("a" and a tab give one cell), an empty line gives an empty
// row, and a missing file gives no rows.
std::vector<std::vector<std::string>> ReadTsvRows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    rows.push_back(std::move(cols));
  }
  return rows;
}

// Each library call that can suspend is repeated after exposing another byte. On a fatal error,
// out keeps what was gathered up to then.
Coefficients ReadCoefficients(const std::vector<uint8_t>& bytes, Feed feed) {
  Coefficients out;
  TestDecoder t;
  TrickleSource trickle;
  virtual_array** arrays = nullptr;
  out.fatal = t.Run([&] {
    if (feed == Feed::kMemory)
      jpeg_mem_src(&t.d, bytes.data(), bytes.size());
    else
      InstallTrickle(&trickle, &t.d, &bytes, feed == Feed::kSuspendEveryByte);
    // Pieces of a few hundred bytes make the fast path give up near every end.
    if (feed == Feed::kPieces) trickle.chunk = 300;
    while (jpeg_read_header(&t.d, 1) == SUSPENDED) ExposeOneMore(&trickle);
    out.frame_marker = t.d.is_arithmetic;
    while (!(arrays = jpeg_read_coefficients(&t.d))) ExposeOneMore(&trickle);
    for (int ci = 0; ci < t.d.component_count; ++ci) {
      const component_record& c = t.d.components[ci];
      out.blocks_wide.push_back(c.blocks_wide);
      out.blocks_high.push_back(c.blocks_high);
      // A component without a quantisation table gets an empty vector, keeping the index equal to
      // the component's.
      out.quant.emplace_back(c.quant ? c.quant->steps : nullptr, c.quant ? c.quant->steps + 64 : nullptr);
      std::vector<int16_t> plane;
      // Stops at the component's real block count, leaving out blocks that merely pad the last
      // MCUs.
      for (uint32_t row = 0; row < c.blocks_high; ++row) {
        coef_block** r = t.d.memory->access_virtual_blocks(t.common(), arrays[ci], row, 1, 0);
        for (uint32_t x = 0; x < c.blocks_wide; ++x) plane.insert(plane.end(), r[0][x], r[0][x] + 64);
      }
      out.planes.push_back(std::move(plane));
    }
    while (!jpeg_finish_decompress(&t.d)) ExposeOneMore(&trickle);
  });
  out.warnings = static_cast<int>(t.errors.warnings_seen);
  // The list also holds trace messages and no levels, so warnings are picked by number; this
  // relies on them being numbered from this constant upwards.
  for (size_t i = 0; i < t.codes.size(); ++i)
    if (t.codes[i] >= corvel::detail::kMsgUnknownAdobeTransform) out.warning_codes.push_back(t.codes[i]);
  return out;
}

}  // namespace corvel_test
