// What the parameter functions offer the other modules.
#ifndef CORVEL_ENCODER_PARAMETERS_H
#define CORVEL_ENCODER_PARAMETERS_H

#include <cstdint>

#include "corvel.h"

namespace corvel::detail {

// Raises "Improper call" unless the object is in `state`.
void RequireState(compress_object* c, int state);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_PARAMETERS_H
