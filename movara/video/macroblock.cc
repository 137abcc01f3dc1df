// Macroblock layer: addressing with skipped macroblocks, types, motion
// vectors, coefficient decoding with inverse quantisation, and
// reconstruction by intra coding or motion-compensated prediction.
#include <cstdio>
#include <cstring>

#include "video/coefficients.h"
#include "video/video_decoder.h"
#include "video/video_state.h"
#include "video/vlc_tables.h"

namespace movara::detail {

namespace {

// Motion vector component from its code, residual and predictor.
int ReconstructVector(int code, int r, int f, int* predictor, bool full_pel) {
  // The residual counts up from the bottom of the code's step, so its complement is taken off the
  // top. With f = 4, code = 2 and r = 1 the complement is 2 and `little` is 8 - 2 = 6.
  int complement = (f == 1 || code == 0) ? 0 : f - 1 - r;
  int little = code * f, big = 0;
  if (little > 0) {
    little -= complement;
    big = little - 32 * f;
  } else if (little < 0) {
    little += complement;
    big = little + 32 * f;
  }
  int value = *predictor + little;
  // `big` is the same difference shifted by the full range of 32 * f, so exactly one of the two is
  // meant to land in -16 * f .. 16 * f - 1. With f = 1, a predictor of 14 and code 5, 19 is too
  // large and 14 - 27 = -13 is taken.
  if (value > 16 * f - 1 || value < -16 * f) value = *predictor + big;
  *predictor = value;
  // Full-pel vectors are doubled into half-pels only on return; the predictor keeps the undoubled
  // value for the next difference.
  return full_pel ? value * 2 : value;
}

// Reads one motion code and its residual bits; false on a bad code.
bool ReadMotion(const VlcTables& vlc, BitReader& br, int f, int r_size, int* code, int* r) {
  // Peek leaves the bits in place, and a length of 0 marks a pattern that is no code. Residual
  // bits follow only when f is not 1 and the code is not 0, so otherwise none may be read.
  VlcEntry e = vlc.motion[br.Peek(11)];
  if (e.length == 0) return false;
  br.Skip(e.length);
  *code = e.value;
  *r = (f != 1 && e.value != 0) ? static_cast<int>(br.Get(r_size)) : 0;
  return true;
}

// The source block of a vector that reaches outside the reference, with
// its border pixels repeated, into `edge` (32 bytes a row).
[[gnu::noinline]] void FillEdge(uint8_t* edge, const uint8_t* ref, int ref_w, int ref_h, int sx, int sy, int w,
                                int h) {
  for (int row = 0; row < h; ++row) {
    // Clipping each coordinate repeats the border: sx = -3 reads columns 0, 0, 0, 0, 1 and so on.
    int yy = Clip(sy + row, 0, ref_h - 1);
    for (int col = 0; col < w; ++col) edge[row * 32 + col] = ref[yy * ref_w + Clip(sx + col, 0, ref_w - 1)];
  }
}

// Prediction of a Size x Size block at (x, y) + vector of one plane.
template <int Size>
[[gnu::always_inline]] inline void PredictBlock(const VideoDsp& dsp, uint8_t* dst, int dst_stride,
                                                const uint8_t* ref, int ref_w, int ref_h, int x, int y, int right,
                                                int down, bool average) {
  // The shift rounds down and the low bit adds the half back: -3 becomes whole position -2 plus a
  // half, that is -1.5.
  const int sx = x + (right >> 1), sy = y + (down >> 1);
  const int half = (right & 1) | ((down & 1) << 1);
  // Interpolation needs one more column or row, so the bounds test below has to use the enlarged
  // size.
  const int w = Size + (half & 1), h = Size + (half >> 1);
  const uint8_t* src;
  int src_stride;
  // Large enough for the biggest case, 17 rows of 17 pixels at 32 bytes a row.
  alignas(16) uint8_t edge[17 * 32];
  if (sx < 0 || sy < 0 || sx > ref_w - w || sy > ref_h - h) {
    FillEdge(edge, ref, ref_w, ref_h, sx, sy, w, h);
    src = edge;
    src_stride = 32;
  } else {
    src = ref + sy * ref_w + sx;
    src_stride = ref_w;
  }
  const int table = Size == 16 ? 0 : 1;
  (average ? dsp.avg[table][half] : dsp.put[table][half])(dst, dst_stride, src, src_stride, Size);
}

// Predicts the macroblock at (mx, my) from `ref` with a vector in half-pels
// (luminance); chroma vectors are halved toward zero first.
void PredictMacroblock(VideoDecoderState* s, int mx, int my, const FrameImage* ref, int right, int down,
                       bool average) {
  const int pw = s->mb_width * 16, ph = s->mb_height * 16;
  const int cw = pw / 2, chh = ph / 2;
  FrameImage* cur = s->current;
  const VideoDsp& dsp = s->dsp;
  PredictBlock<16>(dsp, cur->luminance + my * 16 * pw + mx * 16, pw, ref->luminance, pw, ph, mx * 16, my * 16, right,
                   down, average);
  // Division rounds toward zero where a shift would round down: -3 gives -1, not -2.
  const int cright = right / 2, cdown = down / 2;
  const int offset = my * 8 * cw + mx * 8;
  const int sx = mx * 8 + (cright >> 1), sy = my * 8 + (cdown >> 1);
  const int half = (cright & 1) | ((cdown & 1) << 1);
  // Both chroma planes have the same size: inside for one, inside for both.
  if (sx < 0 || sy < 0 || sx > cw - 8 - (half & 1) || sy > chh - 8 - (half >> 1)) {
    // FillEdge serves one plane at a time, so near the border each plane is predicted on its own.
    PredictBlock<8>(dsp, cur->cb + offset, cw, ref->cb, cw, chh, mx * 8, my * 8, cright, cdown, average);
    PredictBlock<8>(dsp, cur->cr + offset, cw, ref->cr, cw, chh, mx * 8, my * 8, cright, cdown, average);
    return;
  }
  const int source = sy * cw + sx;
  (average ? dsp.chroma_avg : dsp.chroma_put)[half](cur->cb + offset, cur->cr + offset, cw, ref->cb + source,
                                                    ref->cr + source, cw);
}

// A macroblock copied from the same place of `ref` (skipped in a
// P-picture): no vector, so no edges and no averaging.
void CopyMacroblock(VideoDecoderState* s, int mx, int my, const FrameImage* ref) {
  // Source and destination use the same offset, so a valid macroblock position is enough to stay
  // inside both pictures.
  const int pw = s->mb_width * 16, cw = pw / 2;
  FrameImage* cur = s->current;
  const VideoDsp& dsp = s->dsp;
  const int offset = my * 16 * pw + mx * 16;
  dsp.put[0][0](cur->luminance + offset, pw, ref->luminance + offset, pw, 16);
  const int c = my * 8 * cw + mx * 8;
  dsp.chroma_put[0](cur->cb + c, cur->cr + c, cw, ref->cb + c, ref->cr + c, cw);
}

// Prediction of a non-intra macroblock from the directions and vectors in
// the state.
void PredictFromReferences(VideoDecoderState* s, int mx, int my) {
  // P-pictures predict from `future`, while the forward vector of a B-picture refers to `past`.
  // With no reference present the pixels are left as they are.
  if (s->coding_type == kPictureP) {
    if (s->future) PredictMacroblock(s, mx, my, s->future, s->forward_right, s->forward_down, false);
    return;
  }
  bool forward = s->motion_forward && s->past;
  bool backward = s->motion_backward && s->future;
  if (forward) PredictMacroblock(s, mx, my, s->past, s->forward_right, s->forward_down, false);
  // Forward must run first: when it did, this call averages its prediction onto the pixels just
  // written.
  if (backward) PredictMacroblock(s, mx, my, s->future, s->backward_right, s->backward_down, forward);
  if (!forward && !backward && s->future) CopyMacroblock(s, mx, my, s->future);
}


}  // namespace

// mb_intra becomes a template argument here, so it must be set before the call.
int DecodeCoefficientsScalar(VideoDecoderState* s, int index, bool* dc_only) {
  return s->mb_intra ? DecodeCoefficientsOf<true>(s, index, dc_only) : DecodeCoefficientsOf<false>(s, index, dc_only);
}

// Chosen once for the whole macroblock; DecodeMacroblock sets mb_intra before it calls through
// dsp.blocks.
int DecodeBlocksScalar(VideoDecoderState* s, int pattern, int mx, int my, bool transform) {
  return s->mb_intra ? DecodeBlocksOf<true, false>(s, pattern, mx, my, transform)
                     : DecodeBlocksOf<false, false>(s, pattern, mx, my, transform);
}

int DecodeBlocksFast(VideoDecoderState* s, int pattern, int mx, int my, bool transform) {
  return s->mb_intra ? DecodeBlocksOf<true, true>(s, pattern, mx, my, transform)
                     : DecodeBlocksOf<false, true>(s, pattern, mx, my, transform);
}

int DecodeCoefficientsFast(VideoDecoderState* s, int index, bool* dc_only) {
  return s->mb_intra ? DecodeCoefficientsFastOf<true>(s, index, dc_only)
                     : DecodeCoefficientsFastOf<false>(s, index, dc_only);
}

// Decodes one macroblock and fills the skipped ones before it. Returns 1 on success and -1 on an
// error, by which time skipped macroblocks may already be written. The type, quantiser, vectors
// and pattern are read in stream order before this macroblock's pixels are touched.
int DecodeMacroblock(VideoDecoderState* s) {
  const VlcTables& vlc = *s->vlc;
  BitReader& br = s->bits;
  if (br.Overrun()) return -1;
  // Address increment, with escapes and stuffing.
  int increment = 0;
  for (;;) {
    VlcEntry e = vlc.address[br.Peek(11)];
    // Bits that match no address code are not consumed and count as a step of one.
    if (e.length == 0) {
      increment += 1;
      break;
    }
    br.Skip(e.length);
    // Each escape adds 33 and another code must follow: two escapes and a 5 make 71.
    if (e.value == kAddressEscape) {
      increment += 33;
      continue;
    }
    if (e.value == kAddressStuffing) continue;
    increment += e.value;
    break;
  }
  const int last = s->mb_width * s->mb_height - 1;
  int address = s->mb_address + increment;
  // This check guards the later indexing of the planes and of mb_quant, and it comes before the
  // state is changed.
  if (address < 0 || address > last) return -1;
  s->mb_address = address;

  // Skipped macroblocks between the previous one and this.
  if (address - s->past_mb_address > 1) {
    // With the previous address 9 and this one 13, macroblocks 10, 11 and 12 are filled. The clamp
    // keeps the first index from going below 0.
    int first = s->past_mb_address + 1 < 0 ? 0 : s->past_mb_address + 1;
    int sx = first % s->mb_width, sy = first / s->mb_width;
    for (int skipped = first; skipped < address; ++skipped) {
      if (s->coding_type == kPictureP) {
        if (s->future) CopyMacroblock(s, sx, sy, s->future);
      } else if (s->coding_type == kPictureB) {
        // The state still holds the directions and vectors of the previous macroblock, and a
        // skipped one in a B-picture reuses them.
        PredictFromReferences(s, sx, sy);
      }
      if (s->current->mb_quant) s->current->mb_quant[skipped] = static_cast<uint16_t>(s->quantizer_scale);
      if (++sx == s->mb_width) {
        sx = 0;
        ++sy;
      }
    }
    // Skipping in a P-picture means no motion, so the next vector is coded against zero.
    // B-pictures keep their predictors.
    if (s->coding_type == kPictureP) s->pred_forward_right = s->pred_forward_down = 0;
  }
  s->past_mb_address = address;

  int flags = 0;
  switch (s->coding_type) {
    case kPictureI: {
      uint32_t two = br.Peek(2);
      // A leading 1 is plain intra and 01 is intra with a new quantiser scale.
      if (two >= 2) {
        br.Skip(1);
        flags = kMbIntra;
      } else if (two == 1) {
        br.Skip(2);
        flags = kMbIntra | kMbQuant;
      } else {
        flags = kMbIntra;
      }
      break;
    }
    case kPictureP:
    case kPictureB: {
      VlcEntry e = (s->coding_type == kPictureP ? vlc.type_p : vlc.type_b)[br.Peek(6)];
      if (e.length == 0) return -1;
      br.Skip(e.length);
      flags = e.value;
      break;
    }
    case kPictureD:
      std::fprintf(stderr, "ERROR:  MPEG-1 Streams with D-frames are not supported\n");
      return -1;
    default:
      break;
  }
  if (flags & kMbQuant) {
    int q = static_cast<int>(br.Get(5));
    // Keeps the scale in 1..31. It stays in force for later macroblocks until another is read.
    s->quantizer_scale = q > 0 ? q : 1;
  }
  int fh_code = 0, fh_r = 0, fv_code = 0, fv_r = 0, bh_code = 0, bh_r = 0, bv_code = 0, bv_r = 0;
  if (flags & kMbForward) {
    // Horizontal comes before vertical, and forward before backward. The codes wait in locals, so
    // a bad one returns before the predictors are changed.
    if (!ReadMotion(vlc, br, s->forward_f, s->forward_r_size, &fh_code, &fh_r)) return -1;
    if (!ReadMotion(vlc, br, s->forward_f, s->forward_r_size, &fv_code, &fv_r)) return -1;
  }
  if (flags & kMbBackward) {
    if (!ReadMotion(vlc, br, s->backward_f, s->backward_r_size, &bh_code, &bh_r)) return -1;
    if (!ReadMotion(vlc, br, s->backward_f, s->backward_r_size, &bv_code, &bv_r)) return -1;
  }
  int pattern = 0;
  if (flags & kMbPattern) {
    VlcEntry e = vlc.pattern[br.Peek(9)];
    if (e.length == 0) return -1;
    br.Skip(e.length);
    pattern = e.value;
  }
  s->mb_intra = (flags & kMbIntra) != 0;
  // Intra macroblocks code all six blocks, so all six pattern bits are set.
  if (s->mb_intra) pattern = 63;

  if (s->coding_type == kPictureP) {
    if (flags & kMbForward) {
      s->forward_right = ReconstructVector(fh_code, fh_r, s->forward_f, &s->pred_forward_right, s->full_pel_forward);
      s->forward_down = ReconstructVector(fv_code, fv_r, s->forward_f, &s->pred_forward_down, s->full_pel_forward);
    } else {
      // No forward vector in a P-picture means prediction from the same position, and the next
      // difference starts from zero.
      s->forward_right = s->forward_down = 0;
      s->pred_forward_right = s->pred_forward_down = 0;
    }
  } else if (s->coding_type == kPictureB) {
    if (s->mb_intra) {
      s->pred_forward_right = s->pred_forward_down = s->pred_backward_right = s->pred_backward_down = 0;
    } else {
      // A direction that is not used keeps its old vector and predictor.
      if (flags & kMbForward) {
        s->forward_right = ReconstructVector(fh_code, fh_r, s->forward_f, &s->pred_forward_right, s->full_pel_forward);
        s->forward_down = ReconstructVector(fv_code, fv_r, s->forward_f, &s->pred_forward_down, s->full_pel_forward);
      }
      if (flags & kMbBackward) {
        s->backward_right =
            ReconstructVector(bh_code, bh_r, s->backward_f, &s->pred_backward_right, s->full_pel_backward);
        s->backward_down =
            ReconstructVector(bv_code, bv_r, s->backward_f, &s->pred_backward_down, s->full_pel_backward);
      }
      s->motion_forward = (flags & kMbForward) != 0;
      s->motion_backward = (flags & kMbBackward) != 0;
    }
  }

  const int mx = address % s->mb_width, my = address / s->mb_width;
  // Prediction must come first, as the residuals are added onto its pixels.
  if (!s->mb_intra) PredictFromReferences(s, mx, my);
  // B-pictures that will not be shown need no pixels.
  bool transform = !(s->coding_type == kPictureB && s->frames_to_skip > 0);
  // Called even when `transform` is false, because the coefficients must still be read to reach
  // the next macroblock.
  if (pattern && s->dsp.blocks(s, pattern, mx, my, transform) < 0) return -1;
  if (s->current->mb_quant) {
    s->current->mb_quant[address] = s->mb_intra ? 0 : static_cast<uint16_t>(s->quantizer_scale);
  }
  // Updated only after the blocks are decoded, so during dsp.blocks it still names the previous
  // intra macroblock.
  if (s->mb_intra) s->past_intra_address = address;
  return 1;
}

}  // namespace movara::detail
