// The bit reader of entropy-coded data: one template over where the bytes
// come from. The reader keeps the oldest unread bits at the top of a 64-bit
// buffer (oldest at bit 63, zeros or later bits below), which saves a mask
// on every look; the source decides how it is refilled and what happens at
// a marker or at the end of what it holds.
//
// Two sources exist: the decoder's careful one (decoder/huffman_scan.h),
// which refills through the data source, suspends and stands zeros in for
// missing data, and MemorySource below, which reads straight from a buffer
// without checks and gives up at a marker or near the buffer's end.
#ifndef CORVEL_DSP_BIT_READER_H
#define CORVEL_DSP_BIT_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvel::detail {

// Bytes are added while 8 more bits still fit.
inline constexpr int kBitFillTarget = 57;

// The next eight bytes as one big-endian word.
[[gnu::always_inline]] inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return __builtin_bswap64(w);
}

// Whether none of the eight bytes of w is 0xFF (no stuffing, no marker).
[[gnu::always_inline]] inline bool NoFFByte(uint64_t w) {
  const uint64_t inverted = ~w;
  return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0;
}

// Appends whole bytes at once when the next eight hold no 0xFF: the common
// case. False (and nothing taken) otherwise.
[[gnu::always_inline]] inline bool WordFill(const uint8_t*& next, uint64_t& buffer, int& bits) {
  const uint64_t w = LoadBigEndian64(next);
  if (!NoFFByte(w)) return false;
  int n = (64 - bits) >> 3;
  uint64_t add = w >> bits;
  int end = bits + 8 * n;
  if (end < 64) add &= ~((uint64_t{1} << (64 - end)) - 1);
  buffer |= add;
  bits = end;
  next += n;
  return true;
}

// Source requirements: bool Fill(uint64_t& buffer, int& bits, int n), which
// makes at least n bits available (n <= 32) and is false only when the
// source suspends; bool Abandoned() const, true once a source that can give
// up has done so (every symbol then decodes as 0); void BadCode(), told of
// a code that is not in its table.
template <typename Source>
struct BitReader {
  Source src;
  uint64_t buffer;  // the next `bits` bits, oldest at bit 63
  int bits;

  // Makes at least n bits available (n <= 32); false only on suspension.
  [[gnu::always_inline]] bool Ensure(int n) { return bits >= n || src.Fill(buffer, bits, n); }
  // Adds what fits; false only on suspension.
  [[gnu::always_inline]] bool Refill() { return src.Fill(buffer, bits, 0); }
  [[gnu::always_inline]] int Peek(int n) const { return static_cast<int>(buffer >> (64 - n)); }
  [[gnu::always_inline]] void Drop(int n) {
    buffer <<= n;
    bits -= n;
  }
  [[gnu::always_inline]] bool Abandoned() const { return src.Abandoned(); }
  void BadCode() { src.BadCode(); }

  // The bits kept between calls: right-aligned, as a suspension stores them.
  void Load(uint64_t saved, int count) {
    buffer = count ? saved << (64 - count) : 0;
    bits = count;
  }
  void Save(uint64_t* saved, int* count) const {
    *saved = bits ? buffer >> (64 - bits) : 0;
    *count = bits;
  }
};

// Reads straight from a buffer without refilling it; gives up (and feeds
// zeros) at a marker or near the buffer's end, leaving the work since the
// last mark to a careful reader. Bad codes are only counted, to be warned
// about if the attempt stands.
struct MemorySource {
  // At most this far past the position is read in one refill (eight bytes at
  // once, or up to eight stuffed bytes and a peek), so refills stop short of
  // the buffer's end by that much.
  static constexpr size_t kReadAhead = 24;

  const uint8_t* next;
  const uint8_t* limit;  // no refill starts at or past this point
  bool abandoned;
  int bad_codes;

  // From here on every refill gives up again and every symbol is 0, so
  // nothing made of bits that are not there reaches a block.
  [[gnu::always_inline]] void GiveUp(int& bits) {
    abandoned = true;
    limit = next;
    bits = 0;
  }
  [[gnu::always_inline]] void Fill(uint64_t& buffer, int& bits) {
    if (next >= limit) return GiveUp(bits);
    const uint64_t w = LoadBigEndian64(next);
    if (NoFFByte(w)) [[likely]] {
      // Take the whole bytes that fit. The bits below come from the byte
      // taken next time, which adds them again in the same places: they may
      // stay, and no mask is needed.
      buffer |= w >> bits;
      next += (63 - bits) >> 3;
      bits |= 56;
      return;
    }
    while (bits < kBitFillTarget) {
      int c = *next;
      if (c == 0xFF) {
        if (next[1] != 0) return GiveUp(bits);  // a marker: the careful reader handles it
        ++next;
      }
      ++next;
      buffer |= static_cast<uint64_t>(c) << (56 - bits);
      bits += 8;
    }
  }
  [[gnu::always_inline]] bool Fill(uint64_t& buffer, int& bits, int /*n*/) {
    Fill(buffer, bits);
    return true;
  }
  [[gnu::always_inline]] bool Abandoned() const { return abandoned; }
  void BadCode() { ++bad_codes; }
};

using MemoryBitReader = BitReader<MemorySource>;

// A reader over `available` bytes at p (more than MemorySource::kReadAhead),
// continuing from bits kept by a suspension.
inline MemoryBitReader StartMemoryReader(const uint8_t* p, size_t available, uint64_t saved, int count) {
  MemoryBitReader in{{p, p + available - MemorySource::kReadAhead, false, 0}, 0, 0};
  in.Load(saved, count);
  return in;
}

// Unconditional refill of a memory reader (after a check of its own).
[[gnu::always_inline]] inline void Fill(MemoryBitReader& in) { in.src.Fill(in.buffer, in.bits); }

// Where a memory reader is, to go back to after an attempt that gives up.
struct ReaderMark {
  const uint8_t* next;
  uint64_t buffer;
  int bits, bad_codes;
};
[[gnu::always_inline]] inline ReaderMark Here(const MemoryBitReader& in) {
  return {in.src.next, in.buffer, in.bits, in.src.bad_codes};
}
[[gnu::always_inline]] inline void Rewind(MemoryBitReader& in, const ReaderMark& m) {
  in.src.next = m.next;
  in.buffer = m.buffer;
  in.bits = m.bits;
  in.src.bad_codes = m.bad_codes;
}

}  // namespace corvel::detail

#endif  // CORVEL_DSP_BIT_READER_H
