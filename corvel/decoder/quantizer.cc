// Placeholders for output modules not built yet: each raises "Not
// implemented yet". A module's real source replaces its line here.
#include "core/common.h"
#include "decoder/quantizer.h"

namespace corvel::detail {

void InitOnePassQuantizer(decompress_object* object) { Error(object, kMsgNotImplemented); }
void InitTwoPassQuantizer(decompress_object* object) { Error(object, kMsgNotImplemented); }

}  // namespace corvel::detail
