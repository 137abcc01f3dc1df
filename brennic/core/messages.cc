// Process-wide message handlers and the version text. The default handlers
// print one "module: message" line to standard error; a caller that installs
// its own (or clears the slots) silences them.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/handle.h"

namespace {

// One "module: message" line, the same for errors and warnings.
void PrintLine(const char* module, const char* fmt, va_list ap) {
  // The prefix is left out for a null module, so callers without a module name still get a
  // readable line.
  if (module != nullptr) std::fprintf(stderr, "%s: ", module);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
}

void DefaultWarningHandler(const char* module, const char* fmt, va_list ap) { PrintLine(module, fmt, ap); }
void DefaultErrorHandler(const char* module, const char* fmt, va_list ap) { PrintLine(module, fmt, ap); }

// Any thread may report while another installs a handler.
std::atomic<TIFFErrorHandler> g_error_handler{DefaultErrorHandler};
std::atomic<TIFFErrorHandler> g_warning_handler{DefaultWarningHandler};
// The extended slots start empty, so at first each report reaches just the plain default handler.
std::atomic<TIFFErrorHandlerExt> g_error_handler_ext{nullptr};
std::atomic<TIFFErrorHandlerExt> g_warning_handler_ext{nullptr};

// Calls the plain handler first and then the extended one; both run when both are set, and a null
// slot is skipped. The pointers arrive by value, so the null test and the call use the same
// handler even if another thread changes the slot in between.
void Dispatch(TIFFErrorHandler plain, TIFFErrorHandlerExt ext, void* client_data,
              const char* module, const char* fmt, va_list ap) {
  if (plain != nullptr) {
    // A handler uses up the argument list it reads, so each one gets its own copy. Without that,
    // the extended handler would start from a list the plain one had already walked.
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

// The exchange stores the new handler and returns the old one in a single atomic step, so a caller
// can restore it later. Passing null turns this slot off.
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
  return g_error_handler.exchange(handler);
}
TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
  return g_warning_handler.exchange(handler);
}
TIFFErrorHandlerExt TIFFSetErrorHandlerExt(TIFFErrorHandlerExt handler) {
  return g_error_handler_ext.exchange(handler);
}
TIFFErrorHandlerExt TIFFSetWarningHandlerExt(TIFFErrorHandlerExt handler) {
  return g_warning_handler_ext.exchange(handler);
}

// There is no client data here, so an extended handler receives null for it.
void TIFFError(const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_error_handler.load(), g_error_handler_ext.load(), nullptr, module, fmt, ap);
  va_end(ap);
}
void TIFFWarning(const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_warning_handler.load(), g_warning_handler_ext.load(), nullptr, module, fmt, ap);
  va_end(ap);
}
void TIFFErrorExt(void* clientData, const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_error_handler.load(), g_error_handler_ext.load(), clientData, module, fmt, ap);
  va_end(ap);
}
void TIFFWarningExt(void* clientData, const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Dispatch(g_warning_handler.load(), g_warning_handler_ext.load(), clientData, module, fmt, ap);
  va_end(ap);
}

}  // extern "C"
