// Chroma replication kernels: a component row at its own resolution becomes
// a row at output resolution. Loops write whole groups of the expansion
// factor, so the output row must hold out_width rounded up to that factor.
#ifndef CORVEL_DSP_UPSAMPLE_H
#define CORVEL_DSP_UPSAMPLE_H

#include <cstdint>

namespace corvel::detail {

// Every input sample written `h_expand` times, until out_width samples (rounded
// up to a multiple of h_expand) are written.
void ReplicateRowScalar(const uint8_t* in, uint8_t* out, unsigned out_width, int h_expand);

}  // namespace corvel::detail

#endif  // CORVEL_DSP_UPSAMPLE_H
