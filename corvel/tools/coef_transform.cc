// Every output block comes from one source block: the output position is
// traced back through the crop, the flips and the transposition, and the
// block's coefficients are transposed and have their odd columns (for a
// horizontal mirror) or odd rows (vertical) negated. A flip mirrors only the
// whole iMCUs of its direction; the partial iMCU at the far edge cannot be
// mirrored losslessly, so it stays where it is stored, or is dropped by trim.
#include "coef_transform.h"

#include <cstdio>
#include <cstring>

namespace corvel_tool {
namespace {

constexpr int kBlock = 8;
constexpr int kMaxComponents = 10;

common_object* Common(decompress_object* d) { return reinterpret_cast<common_object*>(d); }

struct Plan {
  bool transpose, flip_h, flip_v;
  int components;
  int h[kMaxComponents], v[kMaxComponents];  // output sampling factors
  uint32_t full_w[kMaxComponents], full_h[kMaxComponents];  // mirrored blocks
  uint32_t off_x[kMaxComponents], off_y[kMaxComponents];    // crop origin, blocks
  uint32_t width, height;                                   // output pixels
};

void TransformBlock(const coef_block& in, coef_block& out, bool transpose, bool neg_columns, bool neg_rows) {
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      int value = transpose ? in[v * 8 + u] : in[u * 8 + v];
      if ((neg_columns && (v & 1)) != (neg_rows && (u & 1))) value = -value;
      out[u * 8 + v] = static_cast<int16_t>(value);
    }
  }
}

uint32_t DivUp(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

bool TransformWanted(const TransformRequest& r) {
  return r.rotate != 0 || r.flip_horizontal || r.flip_vertical || r.transpose || r.crop || r.grayscale;
}

virtual_array** ApplyTransform(decompress_object* d, virtual_array** source, compress_object* c,
                               const TransformRequest& r, char* error) {
  if (d->min_h_block_size != kBlock || d->min_v_block_size != kBlock) {
    std::snprintf(error, MESSAGE_BUFFER_SIZE, "transforms need 8x8 blocks (this stream has %dx%d)",
                  d->min_h_block_size, d->min_v_block_size);
    return nullptr;
  }
  Plan p{};
  p.transpose = r.transpose || r.rotate == 90 || r.rotate == 270;
  p.flip_h = r.flip_horizontal || r.rotate == 90 || r.rotate == 180;
  p.flip_v = r.flip_vertical || r.rotate == 180 || r.rotate == 270;
  p.components = d->component_count;
  if (r.grayscale) {
    if (d->coded_space != COLOR_YCC && d->coded_space != COLOR_YCCK && d->coded_space != COLOR_GRAY) {
      std::snprintf(error, MESSAGE_BUFFER_SIZE, "--grayscale needs a YCbCr or greyscale source");
      return nullptr;
    }
    p.components = 1;
  }
  int hmax = 1, vmax = 1;
  for (int ci = 0; ci < p.components; ++ci) {
    const component_record& s = d->components[ci];
    p.h[ci] = p.components == 1 ? 1 : (p.transpose ? s.v_factor : s.h_factor);
    p.v[ci] = p.components == 1 ? 1 : (p.transpose ? s.h_factor : s.v_factor);
    if (p.h[ci] > hmax) hmax = p.h[ci];
    if (p.v[ci] > vmax) vmax = p.v[ci];
  }
  // A lone luminance plane keeps its own block grid: one block is one iMCU.
  // Sizes below are in the transposed (not yet mirrored) frame.
  const uint32_t imcu_w = static_cast<uint32_t>(hmax * kBlock), imcu_h = static_cast<uint32_t>(vmax * kBlock);
  uint32_t width = p.transpose ? d->height : d->width;
  uint32_t height = p.transpose ? d->width : d->height;
  const uint32_t whole_x = width / imcu_w, whole_y = height / imcu_h;
  if (r.trim && p.flip_h) width = whole_x * imcu_w;
  if (r.trim && p.flip_v) height = whole_y * imcu_h;
  if (width == 0 || height == 0) {
    std::snprintf(error, MESSAGE_BUFFER_SIZE, "nothing is left of the image after --trim");
    return nullptr;
  }
  uint32_t x0 = 0, y0 = 0;
  if (r.crop) {
    x0 = r.crop_x - r.crop_x % imcu_w;
    y0 = r.crop_y - r.crop_y % imcu_h;
    if (x0 >= width || y0 >= height) {
      std::snprintf(error, MESSAGE_BUFFER_SIZE, "crop origin %u,%u lies outside the %ux%u image", r.crop_x, r.crop_y,
                    width, height);
      return nullptr;
    }
    uint64_t w = static_cast<uint64_t>(r.crop_width) + (r.crop_x - x0);
    uint64_t h = static_cast<uint64_t>(r.crop_height) + (r.crop_y - y0);
    width = w < width - x0 ? static_cast<uint32_t>(w) : width - x0;
    height = h < height - y0 ? static_cast<uint32_t>(h) : height - y0;
  }
  p.width = width;
  p.height = height;
  for (int ci = 0; ci < p.components; ++ci) {
    p.full_w[ci] = whole_x * static_cast<uint32_t>(p.h[ci]);
    p.full_h[ci] = whole_y * static_cast<uint32_t>(p.v[ci]);
    p.off_x[ci] = x0 / imcu_w * static_cast<uint32_t>(p.h[ci]);
    p.off_y[ci] = y0 / imcu_h * static_cast<uint32_t>(p.v[ci]);
  }

  // The output arrays, whole MCUs as the encoder reads them.
  memory_manager* mem = d->memory;
  auto* arrays = static_cast<virtual_array**>(
      mem->get_small(Common(d), LIFETIME_IMAGE, sizeof(virtual_array*) * static_cast<size_t>(p.components)));
  uint32_t out_wide[kMaxComponents], out_high[kMaxComponents];
  for (int ci = 0; ci < p.components; ++ci) {
    const uint32_t bw = DivUp(static_cast<uint64_t>(width) * static_cast<uint32_t>(p.h[ci]), imcu_w);
    const uint32_t bh = DivUp(static_cast<uint64_t>(height) * static_cast<uint32_t>(p.v[ci]), imcu_h);
    out_wide[ci] = static_cast<uint32_t>(jround_up(bw, p.h[ci]));
    out_high[ci] = static_cast<uint32_t>(jround_up(bh, p.v[ci]));
    arrays[ci] = mem->request_virtual_blocks(Common(d), LIFETIME_IMAGE, 1, out_wide[ci], out_high[ci],
                                             static_cast<uint32_t>(p.v[ci]));
  }
  mem->realize_virtual_arrays(Common(d));

  for (int ci = 0; ci < p.components; ++ci) {
    const component_record& s = d->components[ci];
    // The source array's extent (whole MCUs of the source).
    const uint32_t src_wide = static_cast<uint32_t>(jround_up(s.blocks_wide, s.h_factor));
    const uint32_t src_high = static_cast<uint32_t>(jround_up(s.blocks_high, s.v_factor));
    for (uint32_t oy = 0; oy < out_high[ci]; ++oy) {
      coef_block* out = mem->access_virtual_blocks(Common(d), arrays[ci], oy, 1, 1)[0];
      const uint32_t fy = oy + p.off_y[ci];
      const bool mirror_y = p.flip_v && fy < p.full_h[ci];
      const uint32_t iy = mirror_y ? p.full_h[ci] - 1 - fy : fy;
      const coef_block* row = nullptr;
      if (!p.transpose && iy < src_high) row = mem->access_virtual_blocks(Common(d), source[ci], iy, 1, 0)[0];
      for (uint32_t ox = 0; ox < out_wide[ci]; ++ox) {
        const uint32_t fx = ox + p.off_x[ci];
        const bool mirror_x = p.flip_h && fx < p.full_w[ci];
        const uint32_t ix = mirror_x ? p.full_w[ci] - 1 - fx : fx;
        const uint32_t sx = p.transpose ? iy : ix, sy = p.transpose ? ix : iy;
        if (sx >= src_wide || sy >= src_high) {
          std::memset(out[ox], 0, sizeof(coef_block));
          continue;
        }
        const coef_block* block =
            p.transpose ? mem->access_virtual_blocks(Common(d), source[ci], sy, 1, 0)[0] + sx : row + sx;
        TransformBlock(*block, out[ox], p.transpose, mirror_x, mirror_y);
      }
    }
  }

  // The compression object now describes the new image.
  const int quant0 = c->components[0].quant_selector, id0 = c->components[0].id;
  if (r.grayscale && d->component_count > 1) {
    c->input_channels = 1;
    c->input_space = COLOR_GRAY;
    jpeg_set_colorspace(c, COLOR_GRAY);
    c->components[0].id = id0;
    c->components[0].quant_selector = quant0;
  }
  // Transposed coefficients need transposed steps.
  if (p.transpose) {
    for (quant_table_record* table : c->quant_tables) {
      if (!table) continue;
      for (int u = 0; u < 8; ++u) {
        for (int v = u + 1; v < 8; ++v) {
          const uint16_t step = table->steps[u * 8 + v];
          table->steps[u * 8 + v] = table->steps[v * 8 + u];
          table->steps[v * 8 + u] = step;
        }
      }
    }
  }
  c->component_count = p.components;
  for (int ci = 0; ci < p.components; ++ci) {
    c->components[ci].h_factor = p.h[ci];
    c->components[ci].v_factor = p.v[ci];
  }
  c->width = c->coded_width = width;
  c->height = c->coded_height = height;
  return arrays;
}

}  // namespace corvel_tool
