/*
 * Turns failures inside the TIFF library and mistakes on the command line into messages that start
 * with the tool's name, and reads the options the tools share. The library's error handler stores
 * its text in g_library_error, and Fail takes it from there to explain the failure it reports. A
 * tool calls ToolSetup first, since the messages use the name and usage it stores, and
 * InstallLibraryHandlers before it opens files. This state is global and has no lock, so the calls
 * belong on one thread.
 */
#include "tools/tool_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brennic.h"

namespace brennic_tools {
namespace {

const char* g_name = "brennic";
const char* g_usage = "";

// The first library error since the last call to TakeLibraryError: a failed
// call is reported on one line together with the reason the library gave.
char g_library_error[512];

void OnLibraryError(const char* module, const char* fmt, va_list ap) {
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
void OnLibraryWarning(const char* module, const char* fmt, va_list ap) {
  std::fprintf(stderr, "%s: warning: ", g_name);
  if (module != nullptr && module[0] != '\0') std::fprintf(stderr, "%s: ", module);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
}

}  // namespace

// Keeps the pointers, not copies, so both strings must outlive every later message.
void ToolSetup(const char* name, const char* usage) {
  g_name = name;
  g_usage = usage;
}

void InstallLibraryHandlers() {
  TIFFSetErrorHandler(OnLibraryError);
  TIFFSetWarningHandler(OnLibraryWarning);
}

std::string TakeLibraryError() {
  std::string s = g_library_error;
  g_library_error[0] = '\0';
  return s;
}

bool LibraryErrorPending() { return g_library_error[0] != '\0'; }

void Fail(const std::string& where, const std::string& what) {
  std::string reason = TakeLibraryError();
  // The string built from reason + ")" lives until the call ends, so its c_str stays valid while
  // it is printed.
  std::fprintf(stderr, "%s: %s: %s%s%s\n", g_name, where.c_str(), what.c_str(), reason.empty() ? "" : " (",
               reason.empty() ? "" : (reason + ")").c_str());
}

void BadUsage(const char* fmt, ...) {
  std::fprintf(stderr, "%s: ", g_name);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n%s", g_usage);
}

void PrintVersion() {
  // The library's text starts "NAME, Version X.Y.Z".
  const char* v = TIFFGetVersion();
  const char* at = std::strstr(v, "Version ");
  std::string number = at != nullptr ? std::string(at + 8, std::strcspn(at + 8, "\n")) : std::string(v);
  std::printf("%s %s\n", g_name, number.c_str());
}

bool ParseCount(const char* text, uint64_t max, uint64_t* out) {
  // strtoull would skip blanks and accept a sign, turning "-1" into a huge number, so the first
  // character must be a digit.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Rejects trailing text such as "12x"; on failure *out keeps its old value.
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int NeedsValue(const std::string& option) {
  BadUsage("%s needs a value", option.c_str());
  return 2;
}

int ParseCommandLine(int argc, char** argv, std::vector<std::string>* files, bool* done, const OptionReader& read) {
  *done = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An empty word and a lone "-" count as file names.
    if (options_end || a.size() < 2 || a[0] != '-') {
      files->push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h" || a == "--version") {
      if (a == "--version") {
        PrintVersion();
      } else {
        std::fputs(g_usage, stdout);
      }
      *done = true;
      return 0;
    } else {
      // The lambda captures i by reference, so taking a value moves the loop past it: after "--dir
      // 3" the 3 is not read as a file. A value may itself begin with "-".
      const int status = read(a, [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; });
      if (status == kUnknownOption) {
        BadUsage("unknown option %s", a.c_str());
        return 2;
      }
      if (status != 0) return status;
    }
  }
  return 0;
}

int MaxPixelsOption(const char* value, uint64_t* out) {
  if (value == nullptr) return NeedsValue("--max-pixels");
  if (!ParseCount(value, UINT64_MAX, out)) {
    BadUsage("--max-pixels needs a number of pixels (0 for no limit)");
    return 2;
  }
  return 0;
}

int ChoiceOption(const std::string& option, const char* value, const char* first, int first_number, const char* second,
                 int second_number, const char* mistake, int* out) {
  if (value == nullptr) return NeedsValue(option);
  if (std::strcmp(value, first) == 0) {
    *out = first_number;
  } else if (std::strcmp(value, second) == 0) {
    *out = second_number;
  } else {
    BadUsage("%s", mistake);
    return 2;
  }
  return 0;
}

bool NextDirectory(TIFF* tif, const std::string& name, int index) {
  // Clears older errors so that the reason shown is the one for this read.
  TakeLibraryError();
  if (TIFFReadDirectory(tif)) return true;
  Fail(name, "cannot read directory " + std::to_string(index + 1));
  return false;
}

}  // namespace brennic_tools
