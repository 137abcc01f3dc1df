// Layer I and II frame bodies: bit allocation, scale factors and sample
// codes, dequantised into subband samples for the synthesis filter.
#ifndef MOVARA_AUDIO_LAYER12_H
#define MOVARA_AUDIO_LAYER12_H

#include <cstdint>
#include <cstring>

#include "audio/synthesis.h"

namespace movara::detail {

// Reads a frame's bytes most significant bit first. Reads past the limit
// give zeros, so a damaged frame never reads outside its buffer; the buffer
// must keep 8 readable bytes after the limit.
class BitReader {
 public:
  BitReader(const uint8_t* data, int bytes) : data_(data), limit_(bytes * 8) {}
  unsigned Get(int n) {
    if (n <= 0) return 0;
    int pos = pos_;
    pos_ += n;
    if (pos + n <= limit_) {
      uint64_t w;
      std::memcpy(&w, data_ + (pos >> 3), sizeof w);
      w = __builtin_bswap64(w);
      return static_cast<unsigned>((w << (pos & 7)) >> (64 - n));
    }
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
      v <<= 1;
      if (pos >= 0 && pos < limit_) v |= (data_[pos >> 3] >> (7 - (pos & 7))) & 1;
    }
    return v;
  }
  int position() const { return pos_; }
  void Skip(int n) { pos_ += n; }
  int limit() const { return limit_; }

 private:
  const uint8_t* data_;
  int limit_;
  int pos_ = 0;
};

// What the frame header says about the body.
struct FrameLayout {
  int version;          // 0 MPEG-1, 1 lower sampling frequencies
  int mode;             // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int stereo_bound;     // subbands below it carry two allocations
  int subbands;         // layer II: 8, 12, 27 or 30; layer I: 32
  int table;            // layer II: 0 low-rate tables, 1 high-rate tables
  bool input_stereo;
  bool output_stereo;   // false: only the left channel is computed
};

// Decode the body (the reader stands after the header and any check word).
// Result: the number of synthesis steps (12 or 36), or 0 when the frame is
// damaged (a forbidden allocation, or more sample bits than the frame has).
// Everything the caller will not synthesise may be left unset.
int DecodeLayerISamples(const FrameLayout& layout, BitReader* bits, SubbandFrame* out);
int DecodeLayerIISamples(const FrameLayout& layout, BitReader* bits, SubbandFrame* out);

// Scale factor i: 2^(1 - i/3), and 0 for index 63.
extern const float kScaleFactors[64];

}  // namespace movara::detail

#endif  // MOVARA_AUDIO_LAYER12_H
