// Colour-converted planes to each component's sampling: plain or smoothed
// copies, 2:1 averages, integer box averages.
#include "core/common.h"
#include "core/cpu.h"
#include "dsp/rgb_ycc.h"
#include "encoder/downsampler.h"

namespace corvel::detail {
namespace {

// Chooses one reduction method per component when the downsampler is set up, then applies it to
// one group of rows per Reduce call. InitDownsampler compares the largest sampling factors with
// what the component must produce and stores the method, group height and box factors in
// DownsamplerState. Reduce reads max_v_factor input rows per component and writes group_height
// rows. All but the plain copy first pad the input rows in place on the right, so those rows need
// room for the padded width. The smoothed methods also touch one row above and one below the
// group, which needs_context announces.
enum class Method { kFullSize, kFullSizeSmooth, kH2V1, kH2V2, kH2V2Smooth, kBox };

struct DownsamplerState {
  downsampler pub;
  Method method[kMaxComponents];
  int group_height[kMaxComponents];
  // h_expand and v_expand are filled in for kBox only; Reduce loads them for every method but uses
  // them in that case alone.
  uint8_t h_expand[kMaxComponents];
  uint8_t v_expand[kMaxComponents];
  RgbYccDsp dsp;
};

// The cast works because pub is the first member of DownsamplerState, so it must stay first.
DownsamplerState* State(compress_object* c) { return reinterpret_cast<DownsamplerState*>(c->downsampler); }

// Repeats each row's last real sample out to `out_width`.
void PadRows(uint8_t** rows, int count, uint32_t width, uint32_t out_width) {
  // The difference below is unsigned and would wrap to a huge length without this return. A row
  // needs at least one real sample, since the one at width - 1 is repeated.
  if (out_width <= width) return;
  for (int r = 0; r < count; ++r) std::memset(rows[r] + width, rows[r][width - 1], out_width - width);
}

void FullSize(compress_object* c, uint8_t** in, uint8_t** out, uint32_t out_width) {
  const int rows = c->max_v_factor;
  for (int r = 0; r < rows; ++r) std::memcpy(out[r], in[r], c->width);
  // Padding the output after the copy leaves the input rows unchanged, unlike in the other
  // methods.
  PadRows(out, rows, c->width, out_width);
}

void FullSizeSmooth(compress_object* c, uint8_t** in, uint8_t** out, uint32_t out_width) {
  const int rows = c->max_v_factor;
  // The rows above and below are padded too, because the filter reads them across the full output
  // width.
  PadRows(in - 1, rows + 2, c->width, out_width);
  // Weights are in units of 1/65536, and one member plus eight neighbours always add up to 65536,
  // so flat areas keep their value. With smoothing 50 they are 39936 and 3200, and 39936 + 8 *
  // 3200 = 65536.
  const int32_t member = 65536 - c->smoothing * 512;
  const int32_t neighbour = c->smoothing * 64;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* above = in[r - 1];
    const uint8_t* cur = in[r];
    const uint8_t* below = in[r + 1];
    uint8_t* o = out[r];
    for (uint32_t x = 0; x < out_width; ++x) {
      // At the left and right ends the missing neighbour column is replaced by the current one.
      const uint32_t l = x == 0 ? 0 : x - 1;
      const uint32_t rt = x + 1 == out_width ? x : x + 1;
      const int32_t sum = above[l] + above[x] + above[rt] + cur[l] + cur[rt] + below[l] + below[x] + below[rt];
      o[x] = static_cast<uint8_t>((cur[x] * member + sum * neighbour + 32768) >> 16);
    }
  }
}

void H2V2Smooth(compress_object* c, uint8_t** in, uint8_t** out, uint32_t out_width) {
  const int rows = c->max_v_factor;
  PadRows(in - 1, rows + 2, c->width, out_width * 2);
  // Four members and twenty neighbour shares (eight edges counted twice, four corners once) add up
  // to 65536. With smoothing 50 that is 4 * 12384 + 20 * 800.
  const int32_t member = 16384 - c->smoothing * 80;
  const int32_t neighbour = c->smoothing * 16;
  for (int r = 0; r < rows / 2; ++r) {
    const uint8_t* in0 = in[2 * r];
    const uint8_t* in1 = in[2 * r + 1];
    const uint8_t* above = in[2 * r - 1];
    // For the last pair this is in[rows], the context row after the group.
    const uint8_t* below = in[2 * r + 2];
    uint8_t* o = out[r];
    for (uint32_t i = 0; i < out_width; ++i) {
      const uint32_t x0 = 2 * i, x1 = 2 * i + 1;
      const uint32_t left = i == 0 ? 0 : x0 - 1;
      const uint32_t right = i + 1 == out_width ? x1 : x1 + 1;
      const int32_t members = in0[x0] + in0[x1] + in1[x0] + in1[x1];
      const int32_t edges = above[x0] + above[x1] + below[x0] + below[x1] + in0[left] + in0[right] +
                            in1[left] + in1[right];
      const int32_t corners = above[left] + above[right] + below[left] + below[right];
      const int32_t neighbours = 2 * edges + corners;
      o[i] = static_cast<uint8_t>((members * member + neighbours * neighbour + 32768) >> 16);
    }
  }
}

void Reduce(compress_object* c, uint8_t*** input, uint32_t input_row, uint8_t*** output, uint32_t output_group) {
  DownsamplerState* st = State(c);
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& comp = c->components[ci];
    uint8_t** in = input[ci] + input_row;
    // output_group counts whole row groups, while input_row counts single rows.
    uint8_t** out = output[ci] + output_group * static_cast<uint32_t>(st->group_height[ci]);
    const uint32_t out_width = comp.blocks_wide * static_cast<uint32_t>(comp.h_block_size);
    const int h = st->h_expand[ci], v = st->v_expand[ci];
    switch (st->method[ci]) {
      case Method::kFullSize: FullSize(c, in, out, out_width); break;
      case Method::kFullSizeSmooth: FullSizeSmooth(c, in, out, out_width); break;
      case Method::kH2V1:
        PadRows(in, c->max_v_factor, c->width, out_width * 2);
        for (int r = 0; r < c->max_v_factor; ++r) st->dsp.h2v1(in[r], out[r], out_width);
        break;
      case Method::kH2V2:
        PadRows(in, c->max_v_factor, c->width, out_width * 2);
        for (int r = 0; r < c->max_v_factor / 2; ++r) st->dsp.h2v2(in[2 * r], in[2 * r + 1], out[r], out_width);
        break;
      case Method::kH2V2Smooth: H2V2Smooth(c, in, out, out_width); break;
      case Method::kBox: {
        PadRows(in, c->max_v_factor, c->width, out_width * static_cast<uint32_t>(h));
        const int count = h * v;
        for (int r = 0; r < st->group_height[ci]; ++r) {
          uint8_t* o = out[r];
          for (uint32_t i = 0; i < out_width; ++i) {
            int sum = 0;
            for (int dy = 0; dy < v; ++dy) {
              const uint8_t* p = in[r * v + dy] + i * static_cast<uint32_t>(h);
              for (int dx = 0; dx < h; ++dx) sum += p[dx];
            }
            // Adding half the count rounds to nearest: samples 10, 11 and 11 in a 3 by 1 box give
            // (32 + 1) / 3 = 11.
            o[i] = static_cast<uint8_t>((sum + count / 2) / count);
          }
        }
        break;
      }
    }
  }
}

void Start(compress_object*) {}

}  // namespace

void InitDownsampler(compress_object* c) {
  auto* st = AllocSmall<DownsamplerState>(c, LIFETIME_IMAGE);
  c->downsampler = &st->pub;
  st->pub.start = Start;
  st->pub.reduce = Reduce;
  st->pub.needs_context = 0;
  InitRgbYccDsp(&st->dsp, CpuFlags());
  if (c->ccir601) Error(c, kMsgCcir601NotImplemented);
  bool smoothing_refused = false;
  for (int ci = 0; ci < c->component_count; ++ci) {
    const component_record& comp = c->components[ci];
    // The output samples made from max_h_factor input samples. With a largest factor of 2, a
    // component of factor 1 gives 1 when its block size equals the minimum, but 2 when its block
    // is twice as wide, and then needs no horizontal reduction.
    const int h_out = comp.h_factor * comp.h_block_size / c->min_h_block_size;
    const int v_out = comp.v_factor * comp.v_block_size / c->min_v_block_size;
    const int h_in = c->max_h_factor, v_in = c->max_v_factor;
    st->group_height[ci] = v_out;
    const bool smooth = c->smoothing > 0;
    if (h_in == h_out && v_in == v_out) {
      st->method[ci] = smooth ? Method::kFullSizeSmooth : Method::kFullSize;
      // One smoothed component is enough to require context rows for the whole image.
      if (smooth) st->pub.needs_context = 1;
    } else if (h_in == 2 * h_out && v_in == v_out) {
      st->method[ci] = Method::kH2V1;
      smoothing_refused |= smooth;
    } else if (h_in == 2 * h_out && v_in == 2 * v_out) {
      st->method[ci] = smooth ? Method::kH2V2Smooth : Method::kH2V2;
      if (smooth) st->pub.needs_context = 1;
    } else if (h_out > 0 && v_out > 0 && h_in % h_out == 0 && v_in % v_out == 0) {
      st->method[ci] = Method::kBox;
      st->h_expand[ci] = static_cast<uint8_t>(h_in / h_out);
      st->v_expand[ci] = static_cast<uint8_t>(v_in / v_out);
      smoothing_refused |= smooth;
    } else {
      Error(c, kMsgFractionalSampling);
    }
  }
  // Reported once after the loop, however many components go unsmoothed.
  if (smoothing_refused) Trace(c, 0, kMsgSmoothingUnsupported);
}

}  // namespace corvel::detail
