// The standard error manager: formats messages from the built-in table (or a
// caller's add-on table), prints them to standard error, counts warnings.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common.h"

namespace corvel::detail {

void SetStringParam(common_object* o, const char* text) {
  char* dst = o->error_handler->params.text;
  size_t n = text ? std::strlen(text) : 0;
  // The terminator goes at index 79 at most, so the text field needs 80 bytes; null text is stored
  // as an empty string.
  if (n > 79) n = 79;
  if (n) std::memcpy(dst, text, n);
  dst[n] = '\0';
}

void RaiseFatal(common_object* o) {
  o->error_handler->fatal_error(o);
  // A replacement fatal_error must not return; the library cannot continue.
  std::abort();
}

namespace {

constexpr size_t kMessageBufferSize = 200;

void StdFatal(common_object* o) {
  // Printing comes first because destroying the object can close backing stores, whose trace
  // messages overwrite the pending code and parameters.
  o->error_handler->print(o);
  jpeg_destroy(o);
  std::exit(1);
}

void StdEmit(common_object* o, int level) {
  error_manager* err = o->error_handler;
  if (level < 0) {
    // Tested before the count goes up, so the first warning sees zero and is shown; later ones are
    // only counted unless verbosity is 3 or more.
    if (err->warning_count == 0 || err->verbosity >= 3) err->print(o);
    err->warning_count++;
  } else if (err->verbosity >= level) {
    err->print(o);
  }
}

void StdPrint(common_object* o) {
  char buffer[kMessageBufferSize];
  o->error_handler->format(o, buffer);
  std::fprintf(stderr, "%s\n", buffer);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void StdFormat(common_object* o, char* buffer) {
  error_manager* err = o->error_handler;
  int code = err->code;
  const char* text = nullptr;
  // Code 0 is left out because entry 0 serves as the fallback text for unknown codes.
  if (code > 0 && code <= err->table_last && err->table) {
    text = err->table[code];
  } else if (err->extra_table && code >= err->extra_first && code <= err->extra_last) {
    // With extra_first at 1000, code 1003 picks entry 3.
    text = err->extra_table[code - err->extra_first];
  }
  if (!text) {
    // The fallback text reports the unknown code itself, so the caller's first integer is
    // overwritten.
    err->params.ints[0] = code;
    text = err->table ? err->table[0] : kMessageTable[0];
  }
  // Only the first '%' decides whether the parameter is the string or the ints.
  const char* percent = std::strchr(text, '%');
  if (percent && percent[1] == 's') {
    std::snprintf(buffer, kMessageBufferSize, text, err->params.text);
  } else {
    const int* p = err->params.ints;
    // All eight integers are passed whatever the text uses, since printf ignores surplus
    // arguments; output is cut to 199 characters.
    std::snprintf(buffer, kMessageBufferSize, text, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  }
}
#pragma GCC diagnostic pop

void StdReset(common_object* o) {
  o->error_handler->warning_count = 0;
  o->error_handler->code = 0;
}

}  // namespace
}  // namespace corvel::detail

using namespace corvel::detail;

extern "C" error_manager* jpeg_std_error(error_manager* err) {
  err->fatal_error = StdFatal;
  err->emit = StdEmit;
  err->print = StdPrint;
  err->format = StdFormat;
  err->reset = StdReset;
  err->code = 0;
  std::memset(&err->params, 0, sizeof(err->params));
  err->verbosity = 0;
  err->warning_count = 0;
  err->table = kMessageTable;
  err->table_last = MESSAGE_TABLE_LAST;
  // A null table switches the add-on lookup off; the 0 to 0 range alone would still match code 0.
  err->extra_table = nullptr;
  err->extra_first = 0;
  err->extra_last = 0;
  return err;
}
