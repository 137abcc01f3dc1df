// Post-processing controller: between the main row buffer and the caller's
// rows. Without colour quantization it is the upsampler itself; with it, a
// strip of converted rows is kept for the quantizer, or the whole image when
// the two-pass quantizer first counts colours and then maps them.
#include "core/common.h"
#include "decoder/post_controller.h"
#include "decoder/quantizer.h"
#include "decoder/upsampler.h"

namespace corvel::detail {
namespace {

// Sits between the upsampler and the caller's rows and sets, pass by pass, how rows travel.
// BeginPass points process at the bare upsampler, at OnePass, which works through a small strip,
// at Histogram, which fills the whole-image store while the quantizer sees the rows, or at
// Mapping, which reads that store back. Histogram has to come before Mapping, since it writes what
// Mapping reads. strip_start and strip_next hold the position in the store between calls, and
// BeginPass rewinds both.
struct PostState {
  post_controller pub;
  virtual_array* strip_store;
  uint8_t** strip;
  uint32_t strip_height;
  uint32_t strip_start;
  uint32_t strip_next;
};

PostState* State(decompress_object* o) { return reinterpret_cast<PostState*>(o->post); }

void OnePass(decompress_object* o, uint8_t*** in, uint32_t* group_counter, uint32_t groups_available,
             uint8_t** output_rows, uint32_t* output_counter, uint32_t output_available) {
  PostState* s = State(o);
  uint32_t room = output_available - *output_counter;
  // The upsampler may produce no more than the strip holds or the caller can take: a strip of 2
  // with 1 free output row gives 1.
  uint32_t max_rows = room < s->strip_height ? room : s->strip_height;
  // Filling restarts at the top of the strip on each call, because the rows are quantized before
  // returning and none are carried over.
  uint32_t rows = 0;
  o->upsample->upsample(o, in, group_counter, groups_available, s->strip, &rows, max_rows);
  o->color_quantize->quantize_rows(o, s->strip, output_rows + *output_counter, static_cast<int>(rows));
  *output_counter += rows;
}

void Histogram(decompress_object* o, uint8_t*** in, uint32_t* group_counter, uint32_t groups_available,
               uint8_t**, uint32_t* output_counter, uint32_t) {
  PostState* s = State(o);
  if (s->strip_next == 0)
    s->strip = o->memory->access_virtual_samples(Common(o), s->strip_store, s->strip_start, s->strip_height, 1);
  uint32_t before = s->strip_next;
  o->upsample->upsample(o, in, group_counter, groups_available, s->strip, &s->strip_next, s->strip_height);
  // A call may add no rows, and then there is nothing to count. If before is 0 and strip_next is
  // now 2, strip rows 0 and 1 go to the quantizer.
  if (s->strip_next > before) {
    uint32_t rows = s->strip_next - before;
    o->color_quantize->quantize_rows(o, s->strip + before, nullptr, static_cast<int>(rows));
    *output_counter += rows;
  }
  if (s->strip_next >= s->strip_height) {
    s->strip_start += s->strip_height;
    s->strip_next = 0;
  }
}

void Mapping(decompress_object* o, uint8_t***, uint32_t*, uint32_t, uint8_t** output_rows,
             uint32_t* output_counter, uint32_t output_available) {
  PostState* s = State(o);
  if (s->strip_next == 0)
    s->strip = o->memory->access_virtual_samples(Common(o), s->strip_store, s->strip_start, s->strip_height, 0);
  uint32_t in_strip = s->strip_height;
  // The image may end inside the last strip: with 101 rows and a strip of 2, the strip at row 100
  // has 1 real row.
  if (o->out_height - s->strip_start < in_strip) in_strip = o->out_height - s->strip_start;
  uint32_t rows = in_strip - s->strip_next;
  // When the caller has room for less than the strip, strip_next keeps the place and the next call
  // goes on from there.
  if (rows > output_available - *output_counter) rows = output_available - *output_counter;
  o->color_quantize->quantize_rows(o, s->strip + s->strip_next, output_rows + *output_counter,
                                   static_cast<int>(rows));
  *output_counter += rows;
  s->strip_next += rows;
  if (s->strip_next >= in_strip) {
    s->strip_start += s->strip_height;
    s->strip_next = 0;
  }
}

void BeginPass(decompress_object* o, int mode) {
  PostState* s = State(o);
  switch (mode) {
    case BUFFER_PASS_THROUGH:
      if (o->quantize) {
        s->pub.process = OnePass;
        // Buffered-image output may switch from two-pass to one-pass mapping:
        // the strip then lives at the top of the whole-image store.
        if (!s->strip)
          s->strip = o->memory->access_virtual_samples(Common(o), s->strip_store, 0, s->strip_height, 1);
      } else {
        // The pointer is copied, so the upsampler must have its routine in place before this runs;
        // calls then bypass this controller.
        s->pub.process = o->upsample->upsample;
      }
      break;
    case BUFFER_SAVE_AND_PASS:
      if (!s->strip_store) Error(o, kMsgBogusBufferMode);
      s->pub.process = Histogram;
      break;
    case BUFFER_DRAIN:
      if (!s->strip_store) Error(o, kMsgBogusBufferMode);
      s->pub.process = Mapping;
      break;
    default:
      Error(o, kMsgBogusBufferMode);
  }
  s->strip_start = s->strip_next = 0;
}

}  // namespace

void InitPostController(decompress_object* o, bool whole_image) {
  PostState* s = AllocSmall<PostState>(o, LIFETIME_IMAGE);
  *s = PostState{};
  o->post = &s->pub;
  s->pub.begin_pass = BeginPass;
  // Without quantization strip and strip_store stay null, so the two store modes raise an error in
  // BeginPass.
  if (!o->quantize) return;
  s->strip_height = static_cast<uint32_t>(o->max_v_factor);
  const uint32_t row_bytes = o->out_width * static_cast<uint32_t>(o->out_color_count);
  if (whole_image) {
    // Rounded up to whole strips, so that fetching the last one stays inside the store: 101 rows
    // with a strip of 2 give 102 / 2 * 2 = 102.
    uint32_t rows = (o->out_height + s->strip_height - 1) / s->strip_height * s->strip_height;
    s->strip_store = o->memory->request_virtual_samples(Common(o), LIFETIME_IMAGE, 0, row_bytes, rows,
                                                        s->strip_height);
  } else {
    s->strip = o->memory->get_sample_rows(Common(o), LIFETIME_IMAGE, row_bytes, s->strip_height);
  }
}

}  // namespace corvel::detail
