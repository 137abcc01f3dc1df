// The forward DCT manager: picks each component's kernel by its block size
// and DCT kind, builds the divisor tables, and quantizes.
#include "core/common.h"
#include "core/cpu.h"
#include "dsp/fdct.h"
#include "encoder/forward_dct.h"

namespace corvel::detail {
namespace {

// Turns sample blocks into quantized coefficients through a function and divisor table chosen for
// each component. Start makes the choice and must run before anything calls through transform; the
// transform functions then only read what it stored. Divisors are computed from the quantization
// steps at that moment, so later changes to the steps take effect at the next Start. Components
// with the same table number and kind of kernel share one divisor table, which is allocated on
// first use and kept for the image.
struct FdctState {
  forward_dct pub;
  FdctIntKernel kernel[kMaxComponents];
  int32_t* divisors[kMaxComponents];  // per component: the table its kernel needs
  float* float_divisors[kMaxComponents];
  // Divisor tables by quantization table number: step times 8 (accurate and
  // scaled kernels), the fast kernel's scaled ones, and float reciprocals.
  int32_t* plain[4];
  int32_t* fast[4];
  float* floating[4];
  FdctDsp dsp;
};

FdctState* State(compress_object* c) { return reinterpret_cast<FdctState*>(c->forward_dct); }

void TransformInt(compress_object* c, component_record* comp, uint8_t** rows, coef_block* out, uint32_t start_row,
                  uint32_t start_column, uint32_t block_count) {
  FdctState* st = State(c);
  const FdctIntKernel kernel = st->kernel[comp->index];
  const int32_t* divisors = st->divisors[comp->index];
  const QuantizeIntKernel quantize = st->dsp.quantize;
  // The row offset is applied once, as all blocks of a call lie side by side; only start_column
  // moves, by one block width each time.
  uint8_t* const* block_rows = rows + start_row;
  alignas(32) int32_t workspace[64];
  for (uint32_t b = 0; b < block_count; ++b, start_column += static_cast<uint32_t>(comp->h_block_size)) {
    kernel(workspace, block_rows, start_column);
    quantize(out[b], workspace, divisors);
  }
}

void TransformFloat(compress_object* c, component_record* comp, uint8_t** rows, coef_block* out, uint32_t start_row,
                    uint32_t start_column, uint32_t block_count) {
  FdctState* st = State(c);
  const float* divisors = st->float_divisors[comp->index];
  uint8_t* const* block_rows = rows + start_row;
  alignas(32) float workspace[64];
  for (uint32_t b = 0; b < block_count; ++b, start_column += static_cast<uint32_t>(comp->h_block_size)) {
    st->dsp.floating(workspace, block_rows, start_column);
    st->dsp.quantize_float(out[b], workspace, divisors);
  }
}

void Start(compress_object* c) {
  FdctState* st = State(c);
  for (int ci = 0; ci < c->component_count; ++ci) {
    component_record* comp = &c->components[ci];
    const int h = comp->h_block_size, v = comp->v_block_size;
    const bool eight = h == 8 && v == 8;
    // The DCT kind matters only for 8 by 8 blocks. Other sizes ignore it and use the kernel for
    // their dimensions with the plain divisors.
    if (eight && (c->dct_kind < DCT_ACCURATE_INT || c->dct_kind > DCT_FLOAT)) Error(c, kMsgFeatureOmitted);
    const bool use_float = eight && c->dct_kind == DCT_FLOAT;
    const bool use_fast = eight && c->dct_kind == DCT_FAST_INT;
    // TransformFloat calls the float kernel in dsp directly, so a float component gets no entry in
    // kernel.
    if (!use_float) {
      st->kernel[ci] = FdctKernelFor(st->dsp, h, v, use_fast ? 1 : 0);
      if (!st->kernel[ci]) Error(c, kMsgBadDctSize, h, v);
    }
    const int t = comp->quant_selector;
    // The range test comes first so that a bad selector never indexes quant_tables.
    if (t < 0 || t > 3 || !c->quant_tables[t]) Error(c, kMsgQuantTableUndefined, t);
    // A caller may write steps directly; a zero step would divide by zero,
    // so it quantizes as a step of one.
    uint16_t steps[64];
    for (int k = 0; k < 64; ++k) steps[k] = c->quant_tables[t]->steps[k] ? c->quant_tables[t]->steps[k] : 1;
    if (use_float) {
      // Only the allocation is skipped on a later Start; the values are rewritten each time.
      if (!st->floating[t]) st->floating[t] = AllocSmall<float>(c, LIFETIME_IMAGE, 64);
      // Row and column scale factors are folded into the reciprocal. Where both are 1, a step of
      // 16 gives 1 / 128.
      for (int k = 0; k < 64; ++k)
        st->floating[t][k] =
            static_cast<float>(1.0 / (static_cast<double>(steps[k]) * kAanScale[k / 8] * kAanScale[k % 8] * 8.0));
      st->float_divisors[ci] = st->floating[t];
      c->forward_dct->transform[ci] = TransformFloat;
    } else if (use_fast) {
      if (!st->fast[t]) st->fast[t] = AllocSmall<int32_t>(c, LIFETIME_IMAGE, 64);
      for (int k = 0; k < 64; ++k) {
        const int32_t scale = static_cast<int32_t>(16384.0 * kAanScale[k / 8] * kAanScale[k % 8] + 0.5);
        // scale has 14 fraction bits, and shifting out 11 leaves the factor of 8 that the plain
        // table has; 1024 rounds to nearest. Where both factors are 1, a step of 16 gives (16 *
        // 16384 + 1024) >> 11 = 128.
        st->fast[t][k] = (static_cast<int32_t>(steps[k]) * scale + 1024) >> 11;
      }
      st->divisors[ci] = st->fast[t];
      c->forward_dct->transform[ci] = TransformInt;
    } else {
      if (!st->plain[t]) st->plain[t] = AllocSmall<int32_t>(c, LIFETIME_IMAGE, 64);
      for (int k = 0; k < 64; ++k) st->plain[t][k] = static_cast<int32_t>(steps[k]) * 8;
      st->divisors[ci] = st->plain[t];
      c->forward_dct->transform[ci] = TransformInt;
    }
  }
}

}  // namespace

void InitForwardDct(compress_object* c) {
  auto* st = AllocSmall<FdctState>(c, LIFETIME_IMAGE);
  // Start takes a null table pointer to mean not yet allocated, so the state must be zeroed, and
  // before pub and dsp are filled in.
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  c->forward_dct = &st->pub;
  st->pub.start = Start;
  InitFdctDsp(&st->dsp, CpuFlags());
}

}  // namespace corvel::detail
