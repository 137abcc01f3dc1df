// What the brennic tools share: one-line failure reports that carry the
// library's reason, warnings, usage mistakes, the version line and number
// parsing. Each tool names itself and its help text once (ToolSetup).
#ifndef BRENNIC_TOOLS_TOOL_SUPPORT_H_
#define BRENNIC_TOOLS_TOOL_SUPPORT_H_

#include <cstdint>
#include <string>

#include "brennic.h"

namespace brennic_tools {

// The program name used in every message and the help text shown on a mistake.
void ToolSetup(const char* name, const char* usage);
// Installs the handlers below as the library's error and warning handlers.
void InstallLibraryHandlers();
// The first library error since the last call, as "module: message"; clears it.
std::string TakeLibraryError();
// True when the library reported an error since the last TakeLibraryError.
bool LibraryErrorPending();
// "NAME: WHERE: WHAT (library reason)" on standard error.
void Fail(const std::string& where, const std::string& what);
// "NAME: message" and the usage on standard error.
void BadUsage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "NAME VERSION" on standard output.
void PrintVersion();
// A decimal count no larger than max.
bool ParseCount(const char* text, uint64_t max, uint64_t* out);
// Reports an option given without its value; the exit status (2).
int NeedsValue(const std::string& option);

// What a command-line word is to the part every tool reads alike.
enum class Word {
  kFile,    // a file name: a word not starting with '-', or any word after "--"
  kTaken,   // "--", now noted in *options_end
  kExit,    // --help or --version, already printed: the tool exits with 0
  kOption,  // an option the tool reads itself
};
Word CommonWord(const std::string& word, bool* options_end);
// The value of --max-pixels (null when it is missing) into *out; 0, or the
// exit status after reporting the mistake.
int MaxPixelsOption(const char* value, uint64_t* out);
// Reads the directory after directory `index` of the file `name`; false after
// reporting that it cannot be read.
bool NextDirectory(TIFF* tif, const std::string& name, int index);

}  // namespace brennic_tools

#endif  // BRENNIC_TOOLS_TOOL_SUPPORT_H_
