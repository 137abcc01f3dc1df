// The fatal-error trap of the tests, tools, benchmarks and fuzz targets: an
// error manager whose fatal_error keeps the message and jumps back to the
// caller's setjmp on `jump`.
//
// The library may jump out of any call, so neither the frame that calls
// setjmp nor any frame a jump can cross may own an object with a
// destructor. RunTrapped keeps the setjmp in a frame of its own; the body
// it runs creates nothing with a destructor (objects it needs are made
// before and reached through references).
#ifndef CORVEL_SUPPORT_FATAL_TRAP_H
#define CORVEL_SUPPORT_FATAL_TRAP_H

#include <cerrno>
#include <csetjmp>

#include "corvel.h"

namespace corvel_support {

// What becomes of warnings and traces.
enum class TrapEmit {
  kStandard,  // the library's own routine
  kCount,     // warnings counted as the library does, nothing printed
  kDrop,      // not even counted
};

struct FatalTrap {
  error_manager err;  // first: the library sees only this part
  std::jmp_buf jump;
  int code = 0;          // of the fatal error, 0 before one
  char message[200] = {};  // its text
  bool print = false;    // the library prints the message before the jump
  int saved_errno = 0;   // errno when the error was raised: what a failed write said
};

// Installs the standard routines into trap->err, then the trap's fatal_error
// and the chosen emit; returns &trap->err, for the object's error_handler.
inline error_manager* InstallFatalTrap(FatalTrap* trap, TrapEmit emit = TrapEmit::kStandard, bool print = false) {
  jpeg_std_error(&trap->err);
  trap->code = 0;
  trap->message[0] = 0;
  trap->print = print;
  trap->saved_errno = 0;
  trap->err.fatal_error = [](common_object* o) {
    auto* t = reinterpret_cast<FatalTrap*>(o->error_handler);
    t->saved_errno = errno;
    t->code = o->error_handler->code;
    o->error_handler->format(o, t->message);
    if (t->print) o->error_handler->print(o);
    std::longjmp(t->jump, 1);
  };
  if (emit == TrapEmit::kCount) {
    trap->err.emit = [](common_object* o, int level) {
      if (level < 0) o->error_handler->warning_count++;
    };
  } else if (emit == TrapEmit::kDrop) {
    trap->err.emit = [](common_object*, int) {};
  }
  return &trap->err;
}

// Runs body() with the trap armed; true when it returned, false when a
// fatal error jumped out of it (trap->code and trap->message say which).
template <typename Body>
bool RunTrapped(FatalTrap* trap, Body&& body) {
  if (setjmp(trap->jump)) return false;
  body();
  return true;
}

}  // namespace corvel_support

#endif  // CORVEL_SUPPORT_FATAL_TRAP_H
