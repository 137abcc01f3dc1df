#include "test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace corvel_test {
namespace {

void JumpFatal(common_object* o) {
  auto* errors = reinterpret_cast<RecordingErrors*>(o->error_handler);
  errors->fatal_code = o->error_handler->code;
  o->error_handler->format(o, errors->fatal_text);
  std::longjmp(errors->jump, 1);
}

void RecordEmit(common_object* o, int level) {
  auto* errors = reinterpret_cast<RecordingErrors*>(o->error_handler);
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

}  // namespace

error_manager* InstallRecordingErrors(RecordingErrors* errors, bool record) {
  jpeg_std_error(&errors->pub);
  errors->pub.fatal_error = JumpFatal;
  if (record) errors->pub.emit = RecordEmit;
  return &errors->pub;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CorpusPath(const std::string& name) { return std::string(MEDIA_CORPUS_DIR) + "/jpeg/" + name; }

}  // namespace corvel_test
