// The probability estimation of the adaptive binary arithmetic coder, shared
// by the arithmetic decoder and encoder.
#ifndef CORVEL_CORE_QE_TABLE_H
#define CORVEL_CORE_QE_TABLE_H

#include <cstdint>

namespace corvel::detail {

// Each entry: Qe << 16 | next state after an MPS << 8 | switch-MPS flag << 7
// | next state after an LPS. State 113 is a fixed probability of one half
// whose successors are itself, used for signs and refinement bits.
inline constexpr int kQeStates = 114;
inline constexpr int kFixedHalfState = 113;
// Its Qe (kQeTable[kFixedHalfState] >> 16), for coders that keep it in an
// immediate rather than load it.
inline constexpr uint32_t kFixedHalfQe = 0x5A1D;
extern const uint32_t kQeTable[kQeStates];

}  // namespace corvel::detail

#endif  // CORVEL_CORE_QE_TABLE_H
