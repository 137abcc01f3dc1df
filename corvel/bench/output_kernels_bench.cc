// Output-side kernels one by one, per instruction set: inverse DCTs per
// block, colour conversion and merged upsampling per row.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "core/cpu.h"
#include "dsp/color.h"
#include "dsp/idct.h"

namespace corvel::detail {
namespace {

// Blocks of a mixed kind (frequencies up to r + c < 6, half of them zero) or,
// with `dense`, of every frequency: the latter always take the kernels' full
// paths, while real files' blocks fall somewhere between.
struct IdctInput {
  std::vector<std::array<int16_t, 64>> blocks;
  alignas(32) std::array<int32_t, kIdctMultiplierBytes / 4> mult;
  std::array<uint8_t, kRangeLimitTableSize> limit;
  explicit IdctInput(bool dense) {
    // The standard fixes this generator's sequence, so a given seed yields the same blocks
    // everywhere.
    std::mt19937 rng(1);
    blocks.resize(256);
    for (auto& b : blocks)
      for (int i = 0; i < 64; ++i) {
        int r = i >> 3, c = i & 7;
        // The subtraction wraps in unsigned arithmetic and the cast brings it back to -32 to 31: a
        // remainder of 5 becomes -27. Positions outside the wanted frequencies draw no random
        // number.
        b[i] = ((dense || r + c < 6) && rng() % 2) ? static_cast<int16_t>(rng() % 64 - 32) : 0;
      }
    std::array<uint16_t, 64> steps;
    // The steps grow from 2 at the DC position to 16 at the highest frequency.
    for (int i = 0; i < 64; ++i) steps[i] = static_cast<uint16_t>(2 + (i >> 3) + (i & 7));
    BuildIdctMultipliers(0, steps.data(), mult.data());
    BuildRangeLimitTable(limit.data());
  }
};

void BM_Idct(benchmark::State& state, int w, int h, unsigned flags, bool dense) {
  IdctInput in(dense);
  int method;
  IdctDsp dsp;
  InitIdctDsp(&dsp, flags);
  // The 0 here matches the method for which IdctInput built its multipliers, as a kernel must get
  // a table of its own kind.
  IdctKernel k = IdctKernelFor(dsp, w, h, 0, &method);
  // Large enough for the biggest output, 16 x 16. Smaller kernels use the same row pointers.
  std::vector<uint8_t> out(16 * 16);
  uint8_t* rows[16];
  for (int i = 0; i < 16; ++i) rows[i] = out.data() + 16 * i;
  size_t n = 0;
  for (auto _ : state) {
    // The mask cycles through the 256 blocks, with call 256 back at block 0, so both constants
    // must change together. The limit pointer is passed at an offset into its table.
    k(in.mult.data(), in.blocks[n++ & 255].data(), rows, 0, in.limit.data() + kRangeLimitOffset);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_YccRow(benchmark::State& state, unsigned flags, bool merged) {
  // ColorTables holds only pointers to these arrays, so they must outlive the loop.
  std::array<int32_t, 256> a, b, c, d;
  BuildYccTables(a.data(), b.data(), c.data(), d.data());
  ColorTables t{a.data(), b.data(), c.data(), d.data(), nullptr};
  std::array<uint8_t, kRangeLimitTableSize> limit;
  BuildRangeLimitTable(limit.data());
  const unsigned width = 1920;
  std::vector<uint8_t> y(width), y1(width), cb(width), cr(width), out(3 * width), out1(3 * width);
  std::mt19937 rng(2);
  for (auto* v : {&y, &y1, &cb, &cr})
    for (auto& s : *v) s = static_cast<uint8_t>(rng());
  const uint8_t* in[3] = {y.data(), cb.data(), cr.data()};
  ColorDsp dsp;
  InitColorDsp(&dsp, flags);
  ColorRowKernel k = dsp.ycc_to_rgb;
  MergedRowKernel m = dsp.merged_rows;
  for (auto _ : state) {
    if (merged)
      m(y.data(), y1.data(), cb.data(), cr.data(), out.data(), out1.data(), width, t, limit.data() + kRangeLimitOffset);
    else
      k(in, 3, out.data(), width, t, limit.data() + kRangeLimitOffset);
    benchmark::ClobberMemory();
  }
  // The merged kernel writes two rows per call, 3840 pixels against 1920, so both rates are per
  // pixel.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * width * (merged ? 2 : 1));
}

void Register() {
  struct Isa { const char* name; unsigned flags; };
  for (Isa isa : {Isa{"scalar", 0}, Isa{"avx2", kCpuAvx2 | kCpuSse2}}) {
    // A set is left out unless the processor has all of its flags. The scalar set has none and
    // always passes.
    if ((isa.flags & CpuFlags()) != isa.flags) continue;
    for (auto [w, h] : {std::pair{8, 8}, std::pair{16, 16}, std::pair{16, 8}, std::pair{8, 16}, std::pair{4, 4}, std::pair{2, 2},
                        std::pair{1, 1}})
      for (bool dense : {false, true}) {
        // This leaves 4 x 2 + 3 = 11 inverse DCT benchmarks per instruction set.
        if (dense && w < 8) continue;  // the small sizes read only the low frequencies
        benchmark::RegisterBenchmark(("idct_" + std::to_string(w) + "x" + std::to_string(h) + (dense ? "_dense/" : "/") +
                                      isa.name)
                                         .c_str(),
                                     BM_Idct, w, h, isa.flags, dense);
      }
    benchmark::RegisterBenchmark((std::string("ycc_to_rgb_row/") + isa.name).c_str(), BM_YccRow, isa.flags, false);
    benchmark::RegisterBenchmark((std::string("merged_2rows/") + isa.name).c_str(), BM_YccRow, isa.flags, true);
  }
}

}  // namespace
}  // namespace corvel::detail

int main(int argc, char** argv) {
  // Registration has to come before the run call, or there would be nothing to select.
  corvel::detail::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
