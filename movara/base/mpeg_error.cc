#include "base/mpeg_error.h"

#include <cstdarg>
#include <cstdio>

namespace movara::detail {

void MPEGerror::ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Bounded: messages may carry text from the system (strerror, SDL).
  std::vsnprintf(text_, sizeof text_, format, args);
  va_end(args);
  message_ = text_;
}

}  // namespace movara::detail
