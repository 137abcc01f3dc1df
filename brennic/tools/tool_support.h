// What the command-line tools share: how library messages become one line
// per failure, the usage and version texts, and the number parsing of
// options. Each tool names itself and its usage text once, at the start of
// main, through ToolSetup.
#ifndef BRENNIC_TOOLS_TOOL_SUPPORT_H_
#define BRENNIC_TOOLS_TOOL_SUPPORT_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brennic.h"

namespace brennic_tools {

inline const char* g_tool_name = "brennic";
inline const char* g_tool_usage = "";

// The first library error since the last call to TakeLibraryError: a failed
// call is reported on one line together with the reason the library gave.
inline char g_library_error[512];

inline void OnLibraryError(const char* module, const char* fmt, va_list ap) {
  if (g_library_error[0] != '\0') return;
  char text[400];
  std::vsnprintf(text, sizeof(text), fmt, ap);
  if (module != nullptr && module[0] != '\0') {
    std::snprintf(g_library_error, sizeof(g_library_error), "%s: %s", module, text);
  } else {
    std::snprintf(g_library_error, sizeof(g_library_error), "%s", text);
  }
}

// Warnings go out at once, marked as such; they do not stop the tool.
inline void OnLibraryWarning(const char* module, const char* fmt, va_list ap) {
  std::fprintf(stderr, "%s: warning: ", g_tool_name);
  if (module != nullptr && module[0] != '\0') std::fprintf(stderr, "%s: ", module);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
}

inline std::string TakeLibraryError() {
  std::string s = g_library_error;
  g_library_error[0] = '\0';
  return s;
}

// Names the tool in its messages and installs the message handlers.
inline void ToolSetup(const char* name, const char* usage) {
  g_tool_name = name;
  g_tool_usage = usage;
}
inline void InstallMessageHandlers() {
  TIFFSetErrorHandler(OnLibraryError);
  TIFFSetWarningHandler(OnLibraryWarning);
}

// One line for a failure, with the library's reason when it gave one.
inline void Fail(const std::string& where, const std::string& what) {
  std::string reason = TakeLibraryError();
  std::fprintf(stderr, "%s: %s: %s%s%s\n", g_tool_name, where.c_str(), what.c_str(), reason.empty() ? "" : " (",
               reason.empty() ? "" : (reason + ")").c_str());
}

inline void BadUsage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void BadUsage(const char* fmt, ...) {
  std::fprintf(stderr, "%s: ", g_tool_name);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n%s", g_tool_usage);
}

inline void PrintVersion() {
  // The library's text starts "NAME, Version X.Y.Z".
  const char* v = TIFFGetVersion();
  const char* at = std::strstr(v, "Version ");
  std::string number = at != nullptr ? std::string(at + 8, std::strcspn(at + 8, "\n")) : std::string(v);
  std::printf("%s %s\n", g_tool_name, number.c_str());
}

inline bool ParseCount(const char* text, uint64_t max, uint64_t* out) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}

inline int NeedsValue(const std::string& option) {
  BadUsage("%s needs a value", option.c_str());
  return 2;
}

}  // namespace brennic_tools

#endif  // BRENNIC_TOOLS_TOOL_SUPPORT_H_
