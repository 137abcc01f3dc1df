// Helpers of the LZW and predictor tests: a handle over an in-memory file
// whose codec hooks are driven directly on caller buffers, and a reader of
// LZW code streams that checks what the encoder wrote, code by code.
#ifndef BRENNIC_TESTS_LZW_SUPPORT_H_
#define BRENNIC_TESTS_LZW_SUPPORT_H_

#include <cstdint>
#include <vector>

#include "core/handle.h"
#include "test_support.h"

namespace brennic_test {

struct ImageShape {
  uint32_t width = 16;
  uint32_t rows = 4;
  uint16_t bps = 8;
  uint16_t spp = 1;
  uint16_t predictor = 1;
  uint16_t sample_format = TIFF_SAMPLE_FORMAT_UINT;
  uint16_t planar = TIFF_PLANAR_CONTIG;
  bool tiled = false;  // one tile of width x rows
};

// A write handle (mode "w", or "wb" for the other byte order) with an LZW
// directory of the given shape. Encoding and decoding go through the codec
// hooks exactly as the strip and tile readers and writers call them.
class HookHandle {
 public:
  explicit HookHandle(const ImageShape& shape, const char* mode = "w") : shape_(shape) {
    tif_ = OpenMem(file_, mode, "hooks.tif");
    if (tif_ == nullptr) return;
    SetImageTags(tif_, shape.width, shape.rows, shape.bps, shape.spp, shape.planar,
                 shape.spp >= 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MIN_IS_BLACK, shape.sample_format);
    if (shape.tiled) {
      TIFFSetField(tif_, TIFF_TAG_TILE_WIDTH, shape.width);
      TIFFSetField(tif_, TIFF_TAG_TILE_LENGTH, shape.rows);
    } else {
      TIFFSetField(tif_, TIFF_TAG_ROWS_PER_STRIP, shape.rows);
    }
    TIFFSetField(tif_, TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_LZW);
    TIFFSetField(tif_, TIFF_TAG_PREDICTOR, shape.predictor);
  }
  ~HookHandle() {
    if (tif_ == nullptr) return;
    tif_->rawBuf = nullptr;  // ours, not the handle's
    tif_->rawBufSize = 0;
    tif_->flags &= ~HF_OWN_BUFFER;
    TIFFClose(tif_);
  }
  HookHandle(const HookHandle&) = delete;
  HookHandle& operator=(const HookHandle&) = delete;

  TIFF* tif() { return tif_; }
  size_t RowBytes() const {
    size_t samples = shape_.planar == TIFF_PLANAR_CONTIG ? shape_.width * shape_.spp : shape_.width;
    return (samples * shape_.bps + 7) / 8;
  }
  size_t BlockBytes() const { return RowBytes() * shape_.rows; }

  // Encodes one strip (or tile) in one call, or row by row through the row
  // hook; false when a hook fails. The output buffer is sized so that it
  // never needs flushing.
  bool Encode(const uint8_t* data, size_t n, std::vector<uint8_t>* out, bool by_rows = false) {
    out_.assign(2 * n + 4096, 0);
    tif_->rawBuf = out_.data();
    tif_->rawBufSize = static_cast<int32_t>(out_.size());
    tif_->rawCursor = tif_->rawBuf;
    tif_->rawCount = 0;
    if (!(tif_->flags & HF_CODER_READY)) {
      if (!tif_->setupEncode(tif_)) return false;
      tif_->flags |= HF_CODER_READY;
    }
    if (!tif_->preEncode(tif_, 0)) return false;
    // The writer swaps the caller's samples into file order before encoding.
    std::vector<uint8_t> copy(data, data + n);
    tif_->postDecode(tif_, copy.data(), static_cast<int32_t>(n));
    const std::vector<uint8_t> given = copy;
    if (by_rows) {
      size_t row = RowBytes();
      for (size_t off = 0; off < n; off += row)
        if (tif_->encodeRow(tif_, copy.data() + off, static_cast<int32_t>(n - off < row ? n - off : row), 0) <= 0)
          return false;
    } else {
      TIFFCodeMethod hook = shape_.tiled ? tif_->encodeTile : tif_->encodeStrip;
      if (hook(tif_, copy.data(), static_cast<int32_t>(n), 0) <= 0) return false;
    }
    if (!tif_->postEncode(tif_)) return false;
    out->assign(out_.begin(), out_.begin() + tif_->rawCount);
    input_changed_ = copy != given;
    return true;
  }
  // Whether the last Encode changed the buffer handed to the codec.
  bool input_changed() const { return input_changed_; }

  // Starts a strip on `encoded`: setup once, then the per-strip hook.
  bool Start(const std::vector<uint8_t>& encoded) {
    encoded_ = encoded;
    tif_->rawCursor = encoded_.data();
    tif_->rawCount = static_cast<int32_t>(encoded_.size());
    tif_->currentStrip = 0;
    tif_->currentRow = 0;
    if (!(tif_->flags & HF_CODER_READY)) {
      if (!tif_->setupDecode(tif_)) return false;
      tif_->flags |= HF_CODER_READY;
    }
    return tif_->preDecode(tif_, 0) > 0;
  }
  // Decodes n bytes into out through the strip (tile) hook or, with `row`,
  // the row hook; applies postDecode as the readers do.
  int Decode(uint8_t* out, size_t n, bool row = false) {
    TIFFCodeMethod hook = row ? tif_->decodeRow : shape_.tiled ? tif_->decodeTile : tif_->decodeStrip;
    int r = hook(tif_, out, static_cast<int32_t>(n), 0);
    if (r > 0) tif_->postDecode(tif_, out, static_cast<int32_t>(n));
    return r;
  }
  bool DecodeAll(const std::vector<uint8_t>& encoded, std::vector<uint8_t>* out) {
    out->assign(BlockBytes(), 0);
    return Start(encoded) && Decode(out->data(), out->size()) > 0;
  }

 private:
  ImageShape shape_;
  MemFile file_;
  TIFF* tif_ = nullptr;
  std::vector<uint8_t> out_, encoded_;
  bool input_changed_ = false;
};

// Packs codes most significant bit first (msb) or least significant first,
// with the decoder's width schedule: the width grows when the entry count
// reaches 511, 1023, 2047 (one entry later for the old variant); a clear code
// resets it. `entries` counts the entries a decoder would have made.
class CodeWriter {
 public:
  explicit CodeWriter(bool msb) : msb_(msb) {}
  void Put(int code) {
    if (msb_) {
      acc_ = (acc_ << width_) | static_cast<uint64_t>(code);
      bits_ += width_;
      while (bits_ >= 8) {
        bytes.push_back(static_cast<uint8_t>(acc_ >> (bits_ - 8)));
        bits_ -= 8;
      }
    } else {
      acc_ |= static_cast<uint64_t>(code) << bits_;
      bits_ += width_;
      while (bits_ >= 8) {
        bytes.push_back(static_cast<uint8_t>(acc_));
        acc_ >>= 8;
        bits_ -= 8;
      }
    }
    if (code == 256) {
      free_ = 258;
      width_ = 9;
      first_ = true;
      return;
    }
    if (code == 257) return;
    if (!first_) ++free_;
    first_ = false;
    int limit = msb_ ? (1 << width_) - 1 : (1 << width_);
    if (free_ >= limit && width_ < 12) ++width_;
  }
  std::vector<uint8_t> Finish() {
    if (bits_ > 0) bytes.push_back(static_cast<uint8_t>(msb_ ? acc_ << (8 - bits_) : acc_));
    bits_ = 0;
    return bytes;
  }
  std::vector<uint8_t> bytes;

 private:
  bool msb_;
  uint64_t acc_ = 0;
  int bits_ = 0;
  int width_ = 9;
  int free_ = 258;
  bool first_ = true;
};

// Reads back the codes of an encoded strip (most significant bit first) with
// the same schedule. Records each code and, for clear codes, how many entries
// the table held.
struct CodeTrace {
  std::vector<int> codes;
  std::vector<int> entries_at_clear;
  int padding_bits = 0;   // bits after the end code
  uint32_t padding = 0;   // their value
  bool ended = false;     // the end code was found
};

inline CodeTrace TraceCodes(const std::vector<uint8_t>& data) {
  CodeTrace t;
  uint64_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  int width = 9, free_entries = 258;
  bool first = true;
  for (;;) {
    while (bits < width && pos < data.size()) {
      acc = (acc << 8) | data[pos++];
      bits += 8;
    }
    if (bits < width) break;
    bits -= width;
    int code = static_cast<int>(acc >> bits) & ((1 << width) - 1);
    t.codes.push_back(code);
    if (code == 257) {
      t.ended = true;
      t.padding_bits = bits + static_cast<int>(8 * (data.size() - pos));
      t.padding = static_cast<uint32_t>(acc & ((1u << bits) - 1));
      break;
    }
    if (code == 256) {
      t.entries_at_clear.push_back(free_entries);
      free_entries = 258;
      width = 9;
      first = true;
      continue;
    }
    if (!first) ++free_entries;
    first = false;
    if (free_entries >= (1 << width) - 1 && width < 12) ++width;
  }
  return t;
}

}  // namespace brennic_test

#endif  // BRENNIC_TESTS_LZW_SUPPORT_H_
