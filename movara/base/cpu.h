// Which instruction-set extensions the kernels may use. Detection runs once;
// the mask lets tests, benchmarks and fuzzers force any subset, down to the
// plain reference kernels (mask 0).
#ifndef MOVARA_BASE_CPU_H
#define MOVARA_BASE_CPU_H

namespace movara::detail {

enum CpuFlag : unsigned {
  kCpuSse2 = 1u << 0,
  kCpuSsse3 = 1u << 1,
  kCpuSse41 = 1u << 2,
  kCpuAvx2 = 1u << 3,
};

// Flags of this processor, limited by the mask. Stable between mask changes;
// callers choose their kernels from it when a module starts, never per sample.
unsigned CpuFlags();

// Limits CpuFlags() to the given flags (all of them by default). Modules
// started afterwards pick their kernels again; running ones keep theirs.
void SetCpuFlagsMask(unsigned mask);

}  // namespace movara::detail

#endif  // MOVARA_BASE_CPU_H
