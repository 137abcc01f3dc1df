#include "upsample.h"

#include <cstring>

namespace corvel::detail {

void ReplicateRowScalar(const uint8_t* in, uint8_t* out, unsigned out_width, int h_expand) {
  if (h_expand == 1) {
    std::memcpy(out, in, out_width);
    return;
  }
  unsigned groups = (out_width + h_expand - 1) / h_expand;
  if (h_expand == 2) {
    // The common case: a loop the compiler can widen.
    for (unsigned i = 0; i < groups; ++i) out[2 * i] = out[2 * i + 1] = in[i];
    return;
  }
  for (unsigned i = 0; i < groups; ++i) std::memset(out + i * h_expand, in[i], h_expand);
}

}  // namespace corvel::detail
