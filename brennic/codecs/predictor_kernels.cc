// Plain row transforms of the Predictor tag. Samples are loaded and stored
// through memcpy so rows need no alignment.
#include "codecs/predictor_kernels.h"

#include <bit>
#include <cstring>

namespace brennic::detail {
namespace {

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// The running sums of each channel stay in registers; only the common pixel
// sizes get an unrolled body, the rest take the general loop.
template <typename T, size_t S>
void AccumulateFixed(uint8_t* row, size_t count) {
  T sum[S];
  for (size_t c = 0; c < S; ++c) sum[c] = Load<T>(row + c * sizeof(T));
  for (size_t i = S; i + S <= count; i += S) {
    uint8_t* p = row + i * sizeof(T);
    for (size_t c = 0; c < S; ++c) {
      sum[c] = static_cast<T>(sum[c] + Load<T>(p + c * sizeof(T)));
      Store<T>(p + c * sizeof(T), sum[c]);
    }
  }
  // A row whose length is not a whole number of pixels ends in a partial one.
  size_t tail = count % S;
  if (tail != 0 && count > S) {
    uint8_t* p = row + (count - tail) * sizeof(T);
    for (size_t c = 0; c < tail; ++c) Store<T>(p + c * sizeof(T), static_cast<T>(sum[c] + Load<T>(p + c * sizeof(T))));
  }
}

template <typename T>
void Accumulate(uint8_t* row, size_t n, size_t stride) {
  size_t count = n / sizeof(T);
  if (stride == 0 || count <= stride) return;
  switch (stride) {
    case 1: AccumulateFixed<T, 1>(row, count); return;
    case 2: AccumulateFixed<T, 2>(row, count); return;
    case 3: AccumulateFixed<T, 3>(row, count); return;
    case 4: AccumulateFixed<T, 4>(row, count); return;
    default: break;
  }
  for (size_t i = stride; i < count; ++i) {
    uint8_t* p = row + i * sizeof(T);
    Store<T>(p, static_cast<T>(Load<T>(p) + Load<T>(p - stride * sizeof(T))));
  }
}

template <typename T>
void Difference(uint8_t* row, size_t n, size_t stride) {
  size_t count = n / sizeof(T);
  if (stride == 0 || count <= stride) return;
  // Right to left, so every sample is reduced by its neighbour's original value.
  for (size_t i = count; i-- > stride;) {
    uint8_t* p = row + i * sizeof(T);
    Store<T>(p, static_cast<T>(Load<T>(p) - Load<T>(p - stride * sizeof(T))));
  }
}

// Memory position of the byte of significance j within a host-order sample.
inline size_t HostByte(size_t j, size_t bytes) {
  return std::endian::native == std::endian::little ? j : bytes - 1 - j;
}

}  // namespace

void HorAccumulate8Scalar(uint8_t* row, size_t n, size_t stride) { Accumulate<uint8_t>(row, n, stride); }
void HorAccumulate16Scalar(uint8_t* row, size_t n, size_t stride) { Accumulate<uint16_t>(row, n, stride); }
void HorAccumulate32Scalar(uint8_t* row, size_t n, size_t stride) { Accumulate<uint32_t>(row, n, stride); }
void HorAccumulate64Scalar(uint8_t* row, size_t n, size_t stride) { Accumulate<uint64_t>(row, n, stride); }
void HorDifference8Scalar(uint8_t* row, size_t n, size_t stride) { Difference<uint8_t>(row, n, stride); }
void HorDifference16Scalar(uint8_t* row, size_t n, size_t stride) { Difference<uint16_t>(row, n, stride); }
void HorDifference32Scalar(uint8_t* row, size_t n, size_t stride) { Difference<uint32_t>(row, n, stride); }
void HorDifference64Scalar(uint8_t* row, size_t n, size_t stride) { Difference<uint64_t>(row, n, stride); }

void SwapSampleBytes(uint8_t* row, size_t n, size_t width) {
  for (size_t i = 0; i + width <= n; i += width) {
    uint8_t* p = row + i;
    for (size_t a = 0, b = width - 1; a < b; ++a, --b) {
      uint8_t t = p[a];
      p[a] = p[b];
      p[b] = t;
    }
  }
}

void FloatAccumulate(uint8_t* row, size_t n, size_t stride, size_t bytes, uint8_t* scratch) {
  Accumulate<uint8_t>(row, n, stride);
  size_t w = n / bytes;
  std::memcpy(scratch, row, n);
  for (size_t i = 0; i < w; ++i)
    for (size_t j = 0; j < bytes; ++j) row[i * bytes + HostByte(j, bytes)] = scratch[(bytes - 1 - j) * w + i];
}

void FloatDifference(uint8_t* row, size_t n, size_t stride, size_t bytes, uint8_t* scratch) {
  size_t w = n / bytes;
  std::memcpy(scratch, row, n);
  for (size_t i = 0; i < w; ++i)
    for (size_t j = 0; j < bytes; ++j) row[(bytes - 1 - j) * w + i] = scratch[i * bytes + HostByte(j, bytes)];
  Difference<uint8_t>(row, n, stride);
}

}  // namespace brennic::detail
