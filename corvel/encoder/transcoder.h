// The transcoding coefficient controller: codes MCUs straight from the
// caller's whole-image coefficient arrays (in place of the coefficient
// buffer), adding dummy blocks at the right and bottom edges.
#ifndef CORVEL_ENCODER_TRANSCODER_H
#define CORVEL_ENCODER_TRANSCODER_H

#include "corvel.h"

namespace corvel::detail {

// Installs the controller as c->coef_buffer, over one virtual block array
// per component (kept alive by the caller until compression ends).
void InitTranscoder(compress_object* c, virtual_array** arrays);

}  // namespace corvel::detail

#endif  // CORVEL_ENCODER_TRANSCODER_H
