/*
 * Probes the processor on the first query and ANDs the stored result with an adjustable mask, so a
 * mask can hide a feature but cannot add one.
 */
#include "base/cpu.h"

#include <atomic>

namespace movara::detail {
namespace {

unsigned DetectCpuFlags() {
  unsigned flags = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) flags |= kCpuSse2;
  if (__builtin_cpu_supports("ssse3")) flags |= kCpuSsse3;
  if (__builtin_cpu_supports("sse4.1")) flags |= kCpuSse41;
  if (__builtin_cpu_supports("avx2")) flags |= kCpuAvx2;
#endif
  return flags;
}

std::atomic<unsigned> cpu_mask{~0u};

}  // namespace

unsigned CpuFlags() {
  static const unsigned detected = DetectCpuFlags();
  // Relaxed order is enough, as the mask publishes no other data.
  return detected & cpu_mask.load(std::memory_order_relaxed);
}

void SetCpuFlagsMask(unsigned mask) { cpu_mask.store(mask, std::memory_order_relaxed); }

}  // namespace movara::detail
