// What the corvel command-line tools share: the error manager that turns a
// library error into one line and a jump back to the tool, the progress
// line, the pixel limit, and the output file that is removed when it could
// not be written whole. Header-only, so that each tool stays one program.
#ifndef CORVEL_TOOLS_TOOL_SUPPORT_H
#define CORVEL_TOOLS_TOOL_SUPPORT_H

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace corvel_tool {

// Images above this many pixels are refused unless --max-pixels says
// otherwise: the claimed size of a stream costs time (and, for a whole
// image, memory and disk) whatever the stream really carries.
constexpr unsigned long long kDefaultMaxPixels = 300000000ULL;
// A progress line is worth showing from this size up.
constexpr unsigned long long kProgressMinPixels = 4000000ULL;

// The progress line on standard error, fed by the library's progress
// monitor: the passes done plus the share of the current pass.
struct ToolProgress {
  progress_record pub{};
  const char* tool = nullptr;
  int last_percent = -1;
  bool shown = false;
};

// The shared fatal-error trap (library errors are formatted into
// trap.message and end the current call by a jump to trap.jump), with
// warnings printed under the tool's name. The trap comes first, so the
// object's error_handler pointer reaches all of it.
struct ToolErrors {
  corvel_support::FatalTrap trap;
  const char* tool;
};

inline void OnPrint(common_object* o) {
  auto* errors = reinterpret_cast<ToolErrors*>(o->error_handler);
  char text[MESSAGE_BUFFER_SIZE];
  errors->trap.err.format(o, text);
  // A warning in the middle of a progress line starts a line of its own;
  // the progress line comes back with the next update.
  if (auto* progress = reinterpret_cast<ToolProgress*>(o->progress_monitor); progress && progress->shown) {
    std::fputc('\n', stderr);
    progress->shown = false;
    progress->last_percent = -1;
  }
  std::fprintf(stderr, "%s: %s\n", errors->tool, text);
}

inline error_manager* InstallErrors(ToolErrors* errors, const char* tool, int verbosity) {
  error_manager* err = corvel_support::InstallFatalTrap(&errors->trap);
  err->print = OnPrint;
  err->verbosity = verbosity;
  errors->tool = tool;
  return err;
}

// "corvel-decompress (corvel 1  22-Dec-2026)": the stamp is the library's own,
// so the line names the library actually loaded.
inline void PrintVersion(const char* tool) {
  error_manager err;
  jpeg_std_error(&err);
  std::printf("%s (corvel %s)\n", tool, err.table[MESSAGE_VERSION_STAMP]);
}

// "TOOL: why" (a format with one %s for `what`) and the usage on standard
// error, then exit status 2: how every tool reports a usage mistake.
[[noreturn]] inline void ExitUsage(const char* tool, const char* usage, const char* why, const char* what) {
  std::fprintf(stderr, "%s: ", tool);
  std::fprintf(stderr, why, what);
  std::fprintf(stderr, "\n%s", usage);
  std::exit(2);
}

// A decimal number from lo to hi; false when the text is anything else.
inline bool ParseLong(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A restart interval: "N" MCU rows, or "NB" N MCUs (blocks).
inline bool ParseRestart(const char* text, long* interval, bool* in_mcus) {
  std::string v = text;
  *in_mcus = !v.empty() && (v.back() == 'B' || v.back() == 'b');
  if (*in_mcus) v.pop_back();
  return ParseLong(v.c_str(), 0, 65535, interval);
}

// Parses a count of pixels (0 for no limit); false when it is not a number.
inline bool ParsePixels(const char* text, unsigned long long* out) {
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end != '\0') return false;
  *out = v;
  return true;
}

// True (after printing why) when width x height passes the limit.
inline bool OverPixelLimit(const char* tool, const char* name, unsigned long long width, unsigned long long height,
                           unsigned long long limit) {
  if (limit == 0 || width * height <= limit) return false;
  std::fprintf(stderr, "%s: %s: image of %llux%llu pixels is above the limit of %llu (see --max-pixels)\n", tool,
               name, width, height, limit);
  return true;
}

// Parses N (kilobytes), Nk, Nm or Ng into bytes; false when it is not that.
inline bool ParseMemory(const char* text, long long* bytes) {
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  unsigned long long scale = 1000;
  if (*end == 'k' || *end == 'K') {
    ++end;
  } else if (*end == 'm' || *end == 'M') {
    scale = 1000000;
    ++end;
  } else if (*end == 'g' || *end == 'G') {
    scale = 1000000000;
    ++end;
  }
  if (errno || *end != '\0' || v > 9000000000000000000ULL / scale) return false;
  *bytes = static_cast<long long>(v * scale);
  return true;
}

// The budget for whole-image buffers when the user named none: what JPEGMEM
// says (the library has applied it already: -1 here keeps it), else a
// quarter of the physical memory, and of the address space or the control
// group's memory when those are limited.
inline long long DefaultMemoryBudget() {
  if (std::getenv("JPEGMEM")) return -1;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return -1;
  long long memory = static_cast<long long>(pages) * page;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<long long>(limit.rlim_cur) < memory)
    memory = static_cast<long long>(limit.rlim_cur);
  if (FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
    long long group = 0;
    if (std::fscanf(f, "%lld", &group) == 1 && group > 0 && group < memory) memory = group;
    std::fclose(f);
  }
  return memory / 4;
}

enum class ProgressMode { kAuto, kForced, kQuiet };


inline void OnProgress(common_object* o) {
  auto* p = reinterpret_cast<ToolProgress*>(o->progress_monitor);
  const progress_record& r = p->pub;
  double share = r.units_total > 0 ? static_cast<double>(r.units_done) / static_cast<double>(r.units_total) : 0.0;
  if (share > 1.0) share = 1.0;
  const int passes = r.passes_total > 0 ? r.passes_total : 1;
  int percent = static_cast<int>(100.0 * (r.passes_done + share) / passes);
  if (percent > 100) percent = 100;
  if (percent < 0) percent = 0;
  if (percent == p->last_percent) return;
  p->last_percent = percent;
  p->shown = true;
  std::fprintf(stderr, "\r%s: %3d%%", p->tool, percent);
  std::fflush(stderr);
}

// Installs the monitor when the mode and the image size call for it.
inline void StartProgress(common_object* o, ToolProgress* p, const char* tool, ProgressMode mode,
                          unsigned long long pixels) {
  p->pub = progress_record{};
  p->pub.on_progress = OnProgress;
  p->tool = tool;
  p->last_percent = -1;
  p->shown = false;
  bool show = mode == ProgressMode::kForced ||
              (mode == ProgressMode::kAuto && pixels >= kProgressMinPixels && isatty(STDERR_FILENO));
  o->progress_monitor = show ? &p->pub : nullptr;
}

// Ends the line, if one was shown (at 100% on success).
inline void EndProgress(common_object* o, ToolProgress* p, bool success) {
  o->progress_monitor = nullptr;
  if (!p->shown) return;
  if (success) std::fprintf(stderr, "\r%s: 100%%", p->tool);
  std::fprintf(stderr, "\n");
  p->shown = false;
}

// An output file that is removed unless it was written whole: no truncated
// image is left behind when the disk fills or the input turns out bad. Only
// a regular file is ever removed (never a device such as /dev/full, a pipe
// or standard output).
struct OutputFile {
  FILE* file = nullptr;
  const char* name = nullptr;
  bool is_stdout = false;
  bool removable = false;
};

inline bool OpenOutput(OutputFile* out, const char* name) {
  out->name = name;
  out->is_stdout = std::strcmp(name, "-") == 0;
  out->file = out->is_stdout ? stdout : std::fopen(name, "wb");
  struct stat info;
  out->removable = out->file && !out->is_stdout && fstat(fileno(out->file), &info) == 0 && S_ISREG(info.st_mode);
  return out->file != nullptr;
}

// Closes the file; false when anything written did not reach it.
inline bool CloseOutput(OutputFile* out) {
  if (!out->file) return true;
  bool ok = std::fflush(out->file) == 0 && !std::ferror(out->file);
  if (!out->is_stdout) ok = std::fclose(out->file) == 0 && ok;
  out->file = nullptr;
  return ok;
}

inline void DiscardOutput(OutputFile* out) {
  if (out->file && !out->is_stdout) std::fclose(out->file);
  if (out->removable) std::remove(out->name);
  out->file = nullptr;
  out->removable = false;
}

// Scan script: entries separated by ';', each "c[,c...]" for a sequential
// scan or "c[,c...]: Ss-Se, Ah, Al" for a progressive one; '#' starts a
// comment that runs to the end of the line. False, with the reason in
// *error, when the file cannot be read or an entry is malformed.
inline bool ReadScanScript(const char* path, std::vector<scan_entry>* scans, std::string* error) {
  const std::string name = path;
  FILE* f = std::fopen(path, "r");
  if (!f) {
    *error = "cannot open scan script " + name;
    return false;
  }
  std::string text;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) {
    if (ch == '#') {
      while (ch != '\n' && ch != EOF) ch = std::fgetc(f);
      continue;
    }
    text += static_cast<char>(ch);
  }
  std::fclose(f);
  scans->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    scan_entry s{};
    s.Ss = 0;
    s.Se = 63;
    const size_t colon = entry.find(':');
    const std::string comps = entry.substr(0, colon);
    const char* p = comps.c_str();
    int used = 0, value = 0;
    while (std::sscanf(p, " %d%n", &value, &used) == 1) {
      if (s.comps >= 4) {
        *error = "scan script " + name + ": more than 4 components in a scan";
        return false;
      }
      s.comp_index[s.comps++] = value;
      p += used;
      while (*p == ' ' || *p == ',' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    }
    if (*p != '\0' || s.comps == 0) {
      *error = "scan script " + name + ": bad component list";
      return false;
    }
    if (colon != std::string::npos) {
      char tail = 0;
      if (std::sscanf(entry.c_str() + colon + 1, " %d - %d , %d , %d %c", &s.Ss, &s.Se, &s.Ah, &s.Al, &tail) != 4) {
        *error = "scan script " + name + ": bad progression parameters (Ss-Se, Ah, Al)";
        return false;
      }
    }
    scans->push_back(s);
  }
  if (scans->empty()) {
    *error = "scan script " + name + " holds no scans";
    return false;
  }
  return true;
}

}  // namespace corvel_tool

#endif  // CORVEL_TOOLS_TOOL_SUPPORT_H
