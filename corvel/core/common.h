// Helpers every module uses: raising messages through the object's error
// manager, reaching the memory manager, and the zigzag tables.
//
// A caller's fatal_error may longjmp out of any function that raises an
// error, so callers of Error() hold no resources of their own: everything
// lives in the object's pools and is released by abort or destroy.
#ifndef CORVEL_CORE_COMMON_H
#define CORVEL_CORE_COMMON_H

#include <cstddef>
#include <cstring>

#include "core/messages.h"
#include "corvel.h"

namespace corvel::detail {

inline common_object* Common(decompress_object* o) { return reinterpret_cast<common_object*>(o); }
inline common_object* Common(compress_object* o) { return reinterpret_cast<common_object*>(o); }
inline common_object* Common(common_object* o) { return o; }

// Stores integer parameters into the current message.
template <typename... Ints>
inline void SetParams(common_object* o, Ints... ints) {
  int values[] = {0, static_cast<int>(ints)...};
  for (size_t i = 0; i + 1 < sizeof(values) / sizeof(values[0]) && i < 8; ++i)
    o->error_handler->params.ints[i] = values[i + 1];
}

// Copies a string parameter, cut to 79 characters.
void SetStringParam(common_object* o, const char* text);

// Calls fatal_error; ends the process if a caller's routine returns anyway.
[[noreturn]] void RaiseFatal(common_object* o);

template <typename Object, typename... Ints>
[[noreturn]] inline void Error(Object* object, Msg code, Ints... ints) {
  common_object* o = Common(object);
  o->error_handler->code = code;
  SetParams(o, ints...);
  RaiseFatal(o);
}

template <typename Object>
[[noreturn]] inline void ErrorText(Object* object, Msg code, const char* text) {
  common_object* o = Common(object);
  o->error_handler->code = code;
  SetStringParam(o, text);
  RaiseFatal(o);
}

// A warning about corrupt or unusual data (level -1): counted, and by default
// only the first one of an image is shown.
template <typename Object, typename... Ints>
inline void Warn(Object* object, Msg code, Ints... ints) {
  common_object* o = Common(object);
  o->error_handler->code = code;
  SetParams(o, ints...);
  o->error_handler->emit(o, -1);
}

template <typename Object, typename... Ints>
inline void Trace(Object* object, int level, Msg code, Ints... ints) {
  common_object* o = Common(object);
  o->error_handler->code = code;
  SetParams(o, ints...);
  o->error_handler->emit(o, level);
}

template <typename Object>
inline void TraceText(Object* object, int level, Msg code, const char* text) {
  common_object* o = Common(object);
  o->error_handler->code = code;
  SetStringParam(o, text);
  o->error_handler->emit(o, level);
}

// Typed allocation from the object's pools.
template <typename T, typename Object>
inline T* AllocSmall(Object* object, int lifetime, size_t count = 1) {
  common_object* o = Common(object);
  return static_cast<T*>(o->memory->get_small(o, lifetime, sizeof(T) * count));
}
template <typename T, typename Object>
inline T* AllocLarge(Object* object, int lifetime, size_t count = 1) {
  common_object* o = Common(object);
  return static_cast<T*>(o->memory->get_large(o, lifetime, sizeof(T) * count));
}

// Zigzag position to natural index for k x k blocks, k = 2..8; each table
// has 16 trailing entries of 63 so that a run past the end of a block in
// corrupt data lands on the last coefficient.
extern const int natural_order_8[64 + 16];
extern const int natural_order_7[49 + 16];
extern const int natural_order_6[36 + 16];
extern const int natural_order_5[25 + 16];
extern const int natural_order_4[16 + 16];
extern const int natural_order_3[9 + 16];
extern const int natural_order_2[4 + 16];

// The natural-order table of a k x k block (k 2..8; others give the 8x8 one).
const int* NaturalOrderFor(int k);

constexpr int kMaxComponents = 10;
constexpr int kMaxScanComponents = 4;
constexpr int kMaxBlocksInMcu = 10;
constexpr int kDctBlockSize = 8;
constexpr long kMaxChunk = 1000000000L;

}  // namespace corvel::detail

#endif  // CORVEL_CORE_COMMON_H
