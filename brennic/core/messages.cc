// Process-wide message handlers and the version text. The default handlers
// print one "module: message" line to standard error; a caller that installs
// its own (or clears the slots) silences them.
#include <cstdarg>
#include <cstdio>

#include "core/handle.h"

namespace {

// One "module: message" line, the same for errors and warnings.
void PrintLine(const char* module, const char* fmt, va_list ap) {
  if (module != nullptr) std::fprintf(stderr, "%s: ", module);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
}

void DefaultWarningHandler(const char* module, const char* fmt, va_list ap) { PrintLine(module, fmt, ap); }
void DefaultErrorHandler(const char* module, const char* fmt, va_list ap) { PrintLine(module, fmt, ap); }

TIFFErrorHandler g_error_handler = DefaultErrorHandler;
TIFFErrorHandler g_warning_handler = DefaultWarningHandler;
TIFFErrorHandlerExt g_error_handler_ext = nullptr;
TIFFErrorHandlerExt g_warning_handler_ext = nullptr;

void Dispatch(TIFFErrorHandler plain, TIFFErrorHandlerExt ext, void* client_data,
              const char* module, const char* fmt, va_list ap) {
  if (plain != nullptr) {
    va_list copy;
    va_copy(copy, ap);
    plain(module, fmt, copy);
    va_end(copy);
  }
  if (ext != nullptr) {
    va_list copy;
    va_copy(copy, ap);
    ext(client_data, module, fmt, copy);
    va_end(copy);
  }
}

const char kVersion[] =
    "BRENNIC, Version 4.0.1\n"
    "TIFF and BigTIFF reading and writing.\n"
    "Built from its own sources, without outside image libraries.";

}  // namespace

extern "C" {

const char* TIFFGetVersion(void) { return kVersion; }

TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
  TIFFErrorHandler previous = g_error_handler;
  g_error_handler = handler;
  return previous;
}
TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
  TIFFErrorHandler previous = g_warning_handler;
  g_warning_handler = handler;
  return previous;
}
TIFFErrorHandlerExt TIFFSetErrorHandlerExt(TIFFErrorHandlerExt handler) {
  TIFFErrorHandlerExt previous = g_error_handler_ext;
  g_error_handler_ext = handler;
  return previous;
}
TIFFErrorHandlerExt TIFFSetWarningHandlerExt(TIFFErrorHandlerExt handler) {
  TIFFErrorHandlerExt previous = g_warning_handler_ext;
  g_warning_handler_ext = handler;
  return previous;
}

void TIFFError(const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_error_handler, g_error_handler_ext, nullptr, module, fmt, ap);
  va_end(ap);
}
void TIFFWarning(const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_warning_handler, g_warning_handler_ext, nullptr, module, fmt, ap);
  va_end(ap);
}
void TIFFErrorExt(void* clientData, const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_error_handler, g_error_handler_ext, clientData, module, fmt, ap);
  va_end(ap);
}
void TIFFWarningExt(void* clientData, const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_warning_handler, g_warning_handler_ext, clientData, module, fmt, ap);
  va_end(ap);
}

}  // extern "C"
