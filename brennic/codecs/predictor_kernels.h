// Row transforms of the Predictor tag: horizontal differencing of integer
// samples and the byte-plane transform of floating-point samples. Each works
// in place on one row of `n` bytes; `stride` is the distance in samples
// between a sample and the one it is predicted from (samples per pixel for
// interleaved data, 1 for separate planes). Arithmetic wraps modulo the
// sample width.
#ifndef BRENNIC_CODECS_PREDICTOR_KERNELS_H_
#define BRENNIC_CODECS_PREDICTOR_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace brennic::detail {

// Accumulation (decoding): every sample from position `stride` on becomes the
// running sum of its channel. Differencing (encoding) is the inverse. The
// sample count is n / sizeof(sample); rows of at most `stride` samples are
// left alone. Samples are in host order.
void HorAccumulate8Scalar(uint8_t* row, size_t n, size_t stride);
void HorAccumulate16Scalar(uint8_t* row, size_t n, size_t stride);
void HorAccumulate32Scalar(uint8_t* row, size_t n, size_t stride);
void HorAccumulate64Scalar(uint8_t* row, size_t n, size_t stride);
void HorDifference8Scalar(uint8_t* row, size_t n, size_t stride);
void HorDifference16Scalar(uint8_t* row, size_t n, size_t stride);
void HorDifference32Scalar(uint8_t* row, size_t n, size_t stride);
void HorDifference64Scalar(uint8_t* row, size_t n, size_t stride);

// Reverses the bytes of every `width`-byte sample of the row (width 2, 4, 8).
void SwapSampleBytes(uint8_t* row, size_t n, size_t width);

// Floating-point rows of `bytes`-byte samples. Decoding: bytewise
// accumulation with `stride`, then the row's byte planes (most significant
// plane first) are woven back into host-order samples. Encoding is the
// inverse. `scratch` holds n bytes and must not overlap the row.
void FloatAccumulate(uint8_t* row, size_t n, size_t stride, size_t bytes, uint8_t* scratch);
void FloatDifference(uint8_t* row, size_t n, size_t stride, size_t bytes, uint8_t* scratch);

}  // namespace brennic::detail

#endif  // BRENNIC_CODECS_PREDICTOR_KERNELS_H_
