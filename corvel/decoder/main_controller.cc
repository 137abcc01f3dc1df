// The main buffer controller: holds one iMCU row of component samples and
// hands it to post-processing by row groups. No upsampler here needs rows
// above or below a row group, so no context rows are kept.
#include <cstring>

#include "core/common.h"
#include "decoder/coef_controller.h"
#include "decoder/main_controller.h"
#include "decoder/post_controller.h"
#include "decoder/upsampler.h"

namespace corvel::detail {
namespace {

struct MainController {
  main_controller pub;
  uint8_t** group_buffers[kMaxComponents];
  uint8_t buffer_full;
  uint32_t group_index;
  uint32_t groups_available;
};

MainController* Main(decompress_object* o) { return reinterpret_cast<MainController*>(o->main_buffer); }

void ProcessSimple(decompress_object* o, uint8_t** out, uint32_t* counter, uint32_t available) {
  MainController* m = Main(o);
  if (!m->buffer_full) {
    if (!o->coef->decompress_data(o, m->group_buffers)) return;  // suspended: nothing produced
    m->buffer_full = 1;
  }
  m->groups_available = static_cast<uint32_t>(o->min_v_block_size);
  o->post->process(o, m->group_buffers, &m->group_index, m->groups_available, out, counter, available);
  if (m->group_index >= m->groups_available) {
    m->buffer_full = 0;
    m->group_index = 0;
  }
}

// After the histogram pass the stored strip is emitted without new input.
void ProcessDrain(decompress_object* o, uint8_t** out, uint32_t* counter, uint32_t available) {
  o->post->process(o, nullptr, nullptr, 0, out, counter, available);
}

void BeginPass(decompress_object* o, int mode) {
  MainController* m = Main(o);
  switch (mode) {
    case BUFFER_PASS_THROUGH:
      m->pub.process_rows = ProcessSimple;
      m->buffer_full = 0;
      m->group_index = 0;
      break;
    case BUFFER_DRAIN:
      m->pub.process_rows = ProcessDrain;
      break;
    default:
      Error(o, kMsgBogusBufferMode);
  }
}

}  // namespace

void InitMainController(decompress_object* o, bool whole_image) {
  if (whole_image) Error(o, kMsgBogusBufferMode);
  auto* m = AllocSmall<MainController>(o, LIFETIME_IMAGE);
  std::memset(m, 0, sizeof(*m));
  o->main_buffer = &m->pub;
  m->pub.begin_pass = BeginPass;
  for (int ci = 0; ci < o->component_count; ++ci) {
    const component_record* comp = &o->components[ci];
    uint32_t rows = static_cast<uint32_t>(comp->v_factor * comp->v_block_size);
    uint32_t width = comp->blocks_wide * static_cast<uint32_t>(comp->h_block_size);
    m->group_buffers[ci] = o->memory->get_sample_rows(Common(o), LIFETIME_IMAGE, width, rows);
  }
}

}  // namespace corvel::detail
