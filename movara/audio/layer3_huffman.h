// Layer III Huffman decoding: the big-value pairs of the three regions and
// the count1 quadruples of one granule and channel, read from the main data.
#ifndef MOVARA_AUDIO_LAYER3_HUFFMAN_H
#define MOVARA_AUDIO_LAYER3_HUFFMAN_H

#include <cstdint>
#include <cstring>

namespace movara::detail {

// Reads main data most significant bit first. Past the limit it reads
// zeros; the buffer must keep 8 readable bytes after the limit.
class MainDataReader {
 public:
  MainDataReader(const uint8_t* data, int limit_bits, int position) : data_(data), limit_(limit_bits), pos_(position) {}
  // The next 32 bits, top-aligned (n <= 32 of them meaningful).
  uint32_t Peek32() const {
    if (pos_ >= limit_ || pos_ < 0) return 0;
    uint64_t w;
    std::memcpy(&w, data_ + (pos_ >> 3), sizeof w);
    w = __builtin_bswap64(w) << (pos_ & 7);
    uint32_t v = static_cast<uint32_t>(w >> 32);
    int left = limit_ - pos_;
    if (left < 32) v &= ~0u << (32 - left);
    return v;
  }
  unsigned Get(int n) {
    if (n <= 0) return 0;
    unsigned v = Peek32() >> (32 - n);
    pos_ += n;
    return v;
  }
  void Skip(int n) { pos_ += n; }
  int position() const { return pos_; }
  void set_position(int p) { pos_ = p; }
  int limit() const { return limit_; }
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  int limit_;
  int pos_;
};

struct HuffmanRegions {
  int table[3];       // table_select of regions 0, 1, 2
  int region1_start;  // first line of region 1 (capped at big_end)
  int region2_start;
  int big_end;       // 2 * big_values, at most 576
  int count1_table;  // 0: table A, 1: table B
  int end_bit;       // where this granule's part 2 and 3 end
};

// Decodes the spectrum of one granule and channel and requantises it on
// the way: line i becomes sign(q) |q|^(4/3) scale[i] (scale[] holds each
// line's gain and scale-factor term, in the order the lines are coded).
// Every line after the last decoded one is 0. Result: one past the last
// non-zero line. The reader stands at regions.end_bit afterwards; nothing
// past the reader's limit is read.
int DecodeHuffman(MainDataReader* bits, const HuffmanRegions& regions, const float* scale, float* xr);

// Builds the lookup tables (done once; also done by the first decode).
void InitLayer3Huffman();

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER3_HUFFMAN_H
