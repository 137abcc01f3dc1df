// Arithmetic-coded frames are read by a later module; until then they are
// refused when decoding starts.
#include "core/common.h"
#include "decoder/arithmetic_decoder.h"

namespace corvel::detail {

void InitArithmeticDecoder(decompress_object* object) { Error(object, kMsgNotImplemented); }

}  // namespace corvel::detail
