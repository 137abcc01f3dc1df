// Inverse-DCT manager: picks each component's kernel when an output pass
// starts and keeps its multiplier table in step with the kernel's method.
#include "core/common.h"
#include "core/cpu.h"
#include "decoder/inverse_dct.h"
#include "dsp/idct.h"

namespace corvel::detail {
namespace {

constexpr int kTableNeverBuilt = -1;
constexpr size_t kMultiplierTableBytes = kIdctMultiplierBytes;

struct IdctState {
  idct_manager pub;
  int table_method[kMaxComponents];
  IdctKernel kernels[kMaxComponents];
  IdctDsp dsp;
};

IdctState* State(decompress_object* o) { return reinterpret_cast<IdctState*>(o->idct); }

// The coefficient controller calls through the public slot; the kernel and
// its tables are found from the component.
void RunKernel(decompress_object* o, component_record* comp, const int16_t* coef, uint8_t** rows,
               uint32_t col) {
  State(o)->kernels[comp->index](comp->dct_private, coef, rows, col, o->range_limit);
}

// The kernels that carry most blocks get a slot routine of their own, which
// saves the second indirect call per block.
template <IdctKernel K>
void Direct(decompress_object* o, component_record* comp, const int16_t* coef, uint8_t** rows, uint32_t col) {
  K(comp->dct_private, coef, rows, col, o->range_limit);
}

idct_kernel SlotRoutine(IdctKernel k) {
  if (k == IdctAccurate8x8Scalar) return Direct<IdctAccurate8x8Scalar>;
  if (k == IdctFast8x8Scalar) return Direct<IdctFast8x8Scalar>;
  if (k == IdctFloat8x8Scalar) return Direct<IdctFloat8x8Scalar>;
#if defined(__x86_64__) || defined(__i386__)
  if (k == IdctAccurate8x8Avx2) return Direct<IdctAccurate8x8Avx2>;
  if (k == Idct16x16Avx2) return Direct<Idct16x16Avx2>;
  if (k == Idct16x8Avx2) return Direct<Idct16x8Avx2>;
  if (k == Idct8x16Avx2) return Direct<Idct8x16Avx2>;
  if (k == Idct4x4Avx2) return Direct<Idct4x4Avx2>;
#endif
  return RunKernel;
}

void BeginPass(decompress_object* o) {
  IdctState* s = State(o);
  for (int c = 0; c < o->component_count; ++c) {
    component_record* comp = &o->components[c];
    int method;
    IdctKernel k = IdctKernelFor(s->dsp, comp->h_block_size, comp->v_block_size, o->dct_kind, &method);
    if (!k) {
      if (IdctSizeSupported(comp->h_block_size, comp->v_block_size)) Error(o, kMsgFeatureOmitted);
      Error(o, kMsgBadDctSize, comp->h_block_size, comp->v_block_size);
    }
    s->kernels[c] = k;
    s->pub.kernel[c] = SlotRoutine(k);
    // A component whose table has not been seen yet keeps its zeros (its
    // blocks come out flat grey) until a later pass finds the table.
    if (!comp->needed || s->table_method[c] == method || !comp->quant) continue;
    BuildIdctMultipliers(method, comp->quant->steps, comp->dct_private);
    s->table_method[c] = method;
  }
}

}  // namespace

void InitInverseDct(decompress_object* o) {
  IdctState* s = AllocSmall<IdctState>(o, LIFETIME_IMAGE);
  o->idct = &s->pub;
  s->pub.begin_pass = BeginPass;
  InitIdctDsp(&s->dsp, CpuFlags());
  for (int c = 0; c < kMaxComponents; ++c) {
    s->pub.kernel[c] = nullptr;
    s->kernels[c] = nullptr;
    s->table_method[c] = kTableNeverBuilt;
  }
  for (int c = 0; c < o->component_count; ++c) {
    void* table = AllocSmall<uint8_t>(o, LIFETIME_IMAGE, kMultiplierTableBytes);
    std::memset(table, 0, kMultiplierTableBytes);
    o->components[c].dct_private = table;
  }
}

}  // namespace corvel::detail
