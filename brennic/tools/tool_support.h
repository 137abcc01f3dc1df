// What the brennic tools share: one-line failure reports that carry the
// library's reason, warnings, usage mistakes, the version line and number
// parsing. Each tool names itself and its help text once (ToolSetup).
#ifndef BRENNIC_TOOLS_TOOL_SUPPORT_H_
#define BRENNIC_TOOLS_TOOL_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Gives the word after an option, or null when there is none.
using ValueReader = std::function<const char*()>;
// Reads one option of a tool's own: 0 to go on, the exit status after a
// reported mistake, or kUnknownOption.
using OptionReader = std::function<int(const std::string& option, const ValueReader& value)>;
constexpr int kUnknownOption = -1;
// Reads the command line: file names (words not starting with '-', and every
// word after "--") into *files, --help and --version here (setting *done),
// any other option through `read`. 0 to go on, else the exit status (0 after
// --help or --version).
int ParseCommandLine(int argc, char** argv, std::vector<std::string>* files, bool* done, const OptionReader& read);
// The same, for a reader that fills the tool's options record.
template <class Options>
int ParseCommandLine(int argc, char** argv, std::vector<std::string>* files, bool* done, Options* o,
                     int (*read)(const std::string& option, const ValueReader& value, Options* o)) {
  return ParseCommandLine(argc, argv, files, done, [o, read](const std::string& option, const ValueReader& value) {
    return read(option, value, o);
  });
}
// The value of --max-pixels (null when it is missing) into *out; 0, or the
// exit status after reporting the mistake.
int MaxPixelsOption(const char* value, uint64_t* out);
// One word of two for `option` (its value, null when missing): *out gets
// the number that goes with the word given; 0, or the exit status after
// reporting `mistake`.
int ChoiceOption(const std::string& option, const char* value, const char* first, int first_number, const char* second,
                 int second_number, const char* mistake, int* out);
// Reads the directory after directory `index` of the file `name`; false after
// reporting that it cannot be read.
bool NextDirectory(TIFF* tif, const std::string& name, int index);

}  // namespace brennic_tools

#endif  // BRENNIC_TOOLS_TOOL_SUPPORT_H_
