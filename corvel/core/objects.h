// Creation steps shared by both object kinds.
#ifndef CORVEL_CORE_OBJECTS_H
#define CORVEL_CORE_OBJECTS_H

#include <cstddef>

#include "corvel.h"

namespace corvel::detail {

// Checks version and size (messages 13 and 22), clears the object keeping
// error_handler and user_data, sets is_decoder and installs the memory
// manager. The kind-specific setup follows in the caller.
void CreateCommon(common_object* object, size_t object_size, int version, size_t caller_size, bool decoder);

}  // namespace corvel::detail

#endif  // CORVEL_CORE_OBJECTS_H
