// Shared helpers of the corvel tests: an error manager that records messages
// and leaves fatal errors by longjmp, and small file helpers.
#ifndef CORVEL_TESTS_TEST_SUPPORT_H
#define CORVEL_TESTS_TEST_SUPPORT_H

#include <csetjmp>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "corvel.h"

namespace corvel_test {

// Error manager whose fatal_error jumps back to `jump`; everything emitted is
// kept as formatted text.
struct RecordingErrors {
  error_manager pub;
  std::jmp_buf jump;
  int fatal_code = 0;
  char fatal_text[200] = {};
  int warnings_seen = 0;
  std::vector<int>* emitted_codes = nullptr;      // every emit, in order
  std::vector<std::string>* emitted_texts = nullptr;
};

// Installs the standard routines, then replaces fatal_error (longjmp) and,
// when record is true, emit (records code and text, then calls the standard
// emit so counting stays as the library does it).
error_manager* InstallRecordingErrors(RecordingErrors* errors, bool record = false);

// A decompression object with a recording error manager, destroyed with the
// helper. Run() calls a function and returns the fatal code it raised, or 0.
class TestDecoder {
 public:
  TestDecoder();
  ~TestDecoder();
  TestDecoder(const TestDecoder&) = delete;
  TestDecoder& operator=(const TestDecoder&) = delete;

  template <typename F>
  int Run(F&& f) {
    if (setjmp(errors.jump)) return errors.fatal_code;
    f();
    return 0;
  }
  // Installs a memory source over `bytes` (kept alive by the caller) and
  // reads the header; returns the fatal code or 0, the result in *result.
  int ReadHeader(const std::vector<uint8_t>& bytes, int* result = nullptr, bool require_image = true);
  int Count(int code) const;  // how often a message was emitted
  std::string Text(int code) const;  // text of its first emission, or ""

  RecordingErrors errors;
  std::vector<int> codes;
  std::vector<std::string> texts;
  decompress_object d;
  common_object* common() { return reinterpret_cast<common_object*>(&d); }
};

// A caller's source that hands out the stream in pieces. In `suspend` mode
// every fill suspends, and the caller's retry (ExposeOneMore) exposes one more
// byte, as a network reader would: bytes not yet consumed stay where they
// were. Otherwise each fill hands out `chunk` new bytes (one by default).
struct TrickleSource {
  source_record pub;
  const std::vector<uint8_t>* data;
  size_t end = 0;  // bytes handed out so far (one-byte mode)
  bool suspend = false;
  long fills = 0;
  size_t skip_pending = 0;  // bytes to drop before the next ones handed out
  size_t chunk = 1;         // bytes per fill when not suspending
};
void InstallTrickle(TrickleSource* s, decompress_object* d, const std::vector<uint8_t>* data, bool suspend);
// After a suspension, exposes one more byte beyond what the library kept.
void ExposeOneMore(TrickleSource* s);

// How ReadCoefficients feeds the stream: all from memory, one byte per fill,
// a suspension before every byte, or pieces of a few hundred bytes.
enum class Feed { kMemory, kOneByte, kSuspendEveryByte, kPieces };

// What jpeg_read_coefficients gave for a stream.
struct Coefficients {
  int fatal = 0;  // the fatal message code, 0 when none
  int warnings = 0;
  std::vector<int> warning_codes;  // codes of the corrupt-data warnings, in order
  int frame_marker = 0;            // 1 = arithmetic coding
  std::vector<uint32_t> blocks_wide, blocks_high;
  std::vector<std::vector<int16_t>> planes;  // per component, blocks in raster order
  std::vector<std::vector<uint16_t>> quant;  // per component, natural order
};

Coefficients ReadCoefficients(const std::vector<uint8_t>& bytes, Feed feed = Feed::kMemory);

std::vector<uint8_t> ReadFile(const std::string& path);

// Builds small JPEG streams in code, segment by segment.
class StreamBuilder {
 public:
  StreamBuilder& Bytes(std::initializer_list<int> bytes);
  StreamBuilder& Raw(const std::vector<uint8_t>& bytes);
  StreamBuilder& Marker(int code) { return Bytes({0xFF, code}); }
  // A segment: marker, length field (data size + 2, or `length` if given), data.
  StreamBuilder& Segment(int code, const std::vector<uint8_t>& data, int length = -1);
  StreamBuilder& Soi() { return Marker(0xD8); }
  StreamBuilder& Eoi() { return Marker(0xD9); }
  // Frame header; each component is {id, h, v, quant table}.
  StreamBuilder& Sof(int code, int width, int height, const std::vector<std::array<int, 4>>& components);
  // Scan header; each component is {id, dc table, ac table}.
  StreamBuilder& Sos(const std::vector<std::array<int, 3>>& components, int ss = 0, int se = 63, int ah = 0,
                     int al = 0);
  StreamBuilder& Dqt(int table, int value = 1);  // 64 equal 8-bit steps
  // The example tables of the standard: DC 0 (luminance) and AC 0.
  StreamBuilder& StandardDht();
  StreamBuilder& Jfif(int major = 1, int minor = 1);
  StreamBuilder& Adobe(int transform);
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};
std::string CorpusPath(const std::string& name);
// The rows of a tab-separated file below the header row, split into cells.
std::vector<std::vector<std::string>> ReadTsvRows(const std::string& path);  // under MEDIA_CORPUS_DIR/jpeg

}  // namespace corvel_test

#endif  // CORVEL_TESTS_TEST_SUPPORT_H
