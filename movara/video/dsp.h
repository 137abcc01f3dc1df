// Pixel kernels of the video decoder: the inverse DCT, writing and adding
// residual blocks, and motion-compensated prediction. Each has a plain
// reference kernel; faster variants are chosen once from the CPU flags and
// must give the same bytes.
#ifndef MOVARA_VIDEO_DSP_H
#define MOVARA_VIDEO_DSP_H

#include <cstdint>

namespace movara::detail {

struct VideoDecoderState;

// Prediction of a block from a reference with half-pel offsets: `src` is
// the whole-pel source position, `half` = horizontal half (1) | vertical (2).
// put: dst = prediction; avg: dst = (dst + prediction + 1) >> 1.
using PredictFn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int height);
using PredictPairFn = void (*)(uint8_t* dst_cb, uint8_t* dst_cr, int dst_stride, const uint8_t* src_cb,
                               const uint8_t* src_cr, int src_stride);

struct VideoDsp {
  // In place, 64 coefficients in natural order to residuals or samples.
  void (*idct)(int16_t* block);
  // Transform and write: dst = clamp(idct(block)) for intra blocks, or
  // dst = clamp(dst + idct(block)); the block is left all zero.
  void (*idct_put)(int16_t* block, uint8_t* dst, int stride);
  void (*idct_add)(int16_t* block, uint8_t* dst, int stride);
  // The same for a block whose only coefficient is the DC one.
  void (*dc_put)(int16_t* block, uint8_t* dst, int stride);
  void (*dc_add)(int16_t* block, uint8_t* dst, int stride);
  // [0] 16 wide, [1] 8 wide; index = half-pel flags.
  PredictFn put[2][4];
  PredictFn avg[2][4];
  // Both 8 x 8 chroma blocks of a macroblock at once: the same position,
  // vector and strides in the two planes.
  PredictPairFn chroma_put[4];
  PredictPairFn chroma_avg[4];
  // Coefficients of block `index` of the current macroblock into the
  // state's block: the count placed (-1 on a bad code), *dc_only when the
  // only one is the DC coefficient.
  int (*coefficients)(VideoDecoderState* state, int index, bool* dc_only);
  // All coded blocks of a macroblock (pattern bit 5 = block 0): their
  // coefficients and, when `transform`, their residuals or samples written
  // through the kernels above. 0, or -1 on a bad code.
  int (*blocks)(VideoDecoderState* state, int pattern, int mx, int my, bool transform);
};

void InitVideoDsp(VideoDsp* dsp, unsigned cpu_flags);

// Reference kernels, also used by the tests.
void IdctScalar(int16_t* block);
void IdctDcOnly(int16_t* block);
int DcValue(int dc);  // the sample or residual of a DC-only block
// Sparse blocks, with the full transform's results: only row 0 coded gives
// eight rows alike (`values` by column); only column 0 coded gives rows of
// one value each (`values` by row).
void IdctFirstRow(const int16_t* block, int16_t* values);
void IdctFirstColumn(const int16_t* block, int16_t* values);
void IdctPutScalar(int16_t* block, uint8_t* dst, int stride);
void IdctAddScalar(int16_t* block, uint8_t* dst, int stride);
void DcPutScalar(int16_t* block, uint8_t* dst, int stride);
void DcAddScalar(int16_t* block, uint8_t* dst, int stride);

// Faster variants (dsp_sse2.cc, idct_avx2.cc).
void IdctAvx2(int16_t* block);
void IdctPutAvx2(int16_t* block, uint8_t* dst, int stride);
void IdctAddAvx2(int16_t* block, uint8_t* dst, int stride);
void DcPutSse2(int16_t* block, uint8_t* dst, int stride);
void DcAddSse2(int16_t* block, uint8_t* dst, int stride);
void InitPredictSse2(VideoDsp* dsp);
int DecodeCoefficientsScalar(VideoDecoderState* state, int index, bool* dc_only);
// One lookup per short code; the same results (macroblock.cc, and built for
// AVX2 and BMI2 in coefficients_avx2.cc).
int DecodeCoefficientsFast(VideoDecoderState* state, int index, bool* dc_only);
int DecodeBlocksScalar(VideoDecoderState* state, int pattern, int mx, int my, bool transform);
int DecodeBlocksFast(VideoDecoderState* state, int pattern, int mx, int my, bool transform);
int DecodeBlocksAvx2(VideoDecoderState* state, int pattern, int mx, int my, bool transform);
int DecodeCoefficientsAvx2(VideoDecoderState* state, int index, bool* dc_only);

}  // namespace movara::detail

#endif  // MOVARA_VIDEO_DSP_H
