// The command-line conventions of movara's programs: --help prints the help
// text (the only description of the options; the manual page is made from
// it) on standard output, --version the version, and bad usage prints the
// complaint and the help text on standard error and exits with status 2.
#ifndef MOVARA_TOOLS_TOOL_CLI_H
#define MOVARA_TOOLS_TOOL_CLI_H

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace movara_tools {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // bad input, a failed write
constexpr int kExitUsage = 2;

struct Program {
  const char* name;
  const char* help;  // starts with the usage line
};

// kExitOk after answering --help or --version, -1 for any other argument.
inline int AnswerStandardOption(const Program& p, const char* arg) {
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    std::fputs(p.help, stdout);
    return kExitOk;
  }
  if (std::strcmp(arg, "--version") == 0) {
    std::printf("%s (movara) %s\n", p.name, MOVARA_TOOL_VERSION);
    return kExitOk;
  }
  return -1;
}

// Reports bad usage ("" for no message of its own); returns kExitUsage.
inline int BadUsage(const Program& p, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline int BadUsage(const Program& p, const char* format, ...) {
  if (format[0]) {
    std::fprintf(stderr, "%s: ", p.name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
  }
  std::fputs(p.help, stderr);
  return kExitUsage;
}

}  // namespace movara_tools

#endif  // MOVARA_TOOLS_TOOL_CLI_H
