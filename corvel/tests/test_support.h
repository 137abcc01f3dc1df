// Shared helpers of the corvel tests: an error manager that records messages
// and leaves fatal errors by longjmp, and small file helpers.
#ifndef CORVEL_TESTS_TEST_SUPPORT_H
#define CORVEL_TESTS_TEST_SUPPORT_H

#include <csetjmp>
#include <cstdint>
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

std::vector<uint8_t> ReadFile(const std::string& path);
std::string CorpusPath(const std::string& name);  // under MEDIA_CORPUS_DIR/jpeg

}  // namespace corvel_test

#endif  // CORVEL_TESTS_TEST_SUPPORT_H
