// Byte swapping of values and arrays, and bit reversal of bytes.
#include <cstring>
#include <utility>

#include "core/handle.h"

namespace {

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x06 becomes 0x60. Being constexpr, it can
// fill the table at compile time.
constexpr unsigned char Reverse8(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1u) << (7 - i);
  return static_cast<unsigned char>(r);
}

struct BitTables {
  unsigned char reversed[256];
  unsigned char identity[256];
  constexpr BitTables() : reversed(), identity() {
    for (unsigned i = 0; i < 256; ++i) {
      reversed[i] = Reverse8(i);
      identity[i] = static_cast<unsigned char>(i);
    }
  }
};
constexpr BitTables kBitTables;

// Works on a byte copy, so a swapped pattern is not loaded as a floating-point value on the way,
// which could alter some NaN patterns.
template <typename T>
void SwapBytesOf(T* p) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 2; ++i) {
    unsigned char t = b[i];
    b[i] = b[sizeof(T) - 1 - i];
    b[sizeof(T) - 1 - i] = t;
  }
  std::memcpy(p, b, sizeof(T));
}

}  // namespace

extern "C" {

void TIFFSwabShort(uint16_t* p) { *p = __builtin_bswap16(*p); }
void TIFFSwabLong(uint32_t* p) { *p = __builtin_bswap32(*p); }
void TIFFSwabLong8(uint64_t* p) { *p = __builtin_bswap64(*p); }
void TIFFSwabFloat(float* p) { SwapBytesOf(p); }
void TIFFSwabDouble(double* p) { SwapBytesOf(p); }

void TIFFSwabArrayOfShort(uint16_t* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = __builtin_bswap16(p[i]);
}
// The middle byte of a triple stays in place; only the outer two change.
void TIFFSwabArrayOfTriples(uint8_t* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i, p += 3) {
    uint8_t t = p[0];
    p[0] = p[2];
    p[2] = t;
  }
}
void TIFFSwabArrayOfLong(uint32_t* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = __builtin_bswap32(p[i]);
}
void TIFFSwabArrayOfLong8(uint64_t* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = __builtin_bswap64(p[i]);
}
void TIFFSwabArrayOfFloat(float* p, int32_t n) {
  TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(p), n);
}
void TIFFSwabArrayOfDouble(double* p, int32_t n) {
  TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(p), n);
}

// Any nonzero argument selects the reversed table. The result points to static constant data and
// must not be freed.
const unsigned char* TIFFGetBitRevTable(int reversed) {
  return reversed ? kBitTables.reversed : kBitTables.identity;
}

// The unrolled loop runs while more than 8 bytes are left, so the last 1 to 8 go through the
// single loop: 17 bytes take two blocks and one step, 16 take one block and eight steps.
void TIFFReverseBits(uint8_t* p, int32_t n) {
  const unsigned char* t = kBitTables.reversed;
  for (; n > 8; n -= 8, p += 8) {
    p[0] = t[p[0]]; p[1] = t[p[1]]; p[2] = t[p[2]]; p[3] = t[p[3]];
    p[4] = t[p[4]]; p[5] = t[p[5]]; p[6] = t[p[6]]; p[7] = t[p[7]];
  }
  for (; n > 0; --n, ++p) *p = t[*p];
}

}  // extern "C"

namespace brennic::detail {

void PostDecodeNone(TIFF*, uint8_t*, int32_t) {}
// Whole pairs are swapped and an odd last byte is left alone: with size 5, byte 4 keeps its value.
void PostDecodeSwab16(TIFF*, uint8_t* buf, int32_t size) {
  for (int32_t i = 0; i + 1 < size; i += 2) std::swap(buf[i], buf[i + 1]);
}
void PostDecodeSwab24(TIFF*, uint8_t* buf, int32_t size) {
  TIFFSwabArrayOfTriples(buf, size / 3);
}
// The copies allow a buffer of any alignment; up to three trailing bytes stay unchanged.
void PostDecodeSwab32(TIFF*, uint8_t* buf, int32_t size) {
  for (int32_t i = 0; i + 3 < size; i += 4) {
    uint32_t v;
    std::memcpy(&v, buf + i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(buf + i, &v, 4);
  }
}
void PostDecodeSwab64(TIFF*, uint8_t* buf, int32_t size) {
  for (int32_t i = 0; i + 7 < size; i += 8) {
    uint64_t v;
    std::memcpy(&v, buf + i, 8);
    v = __builtin_bswap64(v);
    std::memcpy(buf + i, &v, 8);
  }
}

}  // namespace brennic::detail
