// Decoding state of one video stream: the bit reader over the channel's
// bytes, the headers of every layer, the reference pictures and the timing.
// Touched by one thread at a time: the video thread while it runs, the
// caller's thread (RenderFrame, Skip, rewinds) only while it is stopped.
#ifndef MOVARA_VIDEO_VIDEO_STATE_H
#define MOVARA_VIDEO_VIDEO_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "video/dsp.h"

namespace movara::detail {

class MPEGvideo;
class MPEGchannel;
struct VlcTables;

enum PictureType : int { kPictureI = 1, kPictureP = 2, kPictureB = 3, kPictureD = 4 };

// Lock bits of a frame image.
constexpr int kLockPast = 2;
constexpr int kLockFuture = 4;

// One decoded picture: Y (padded width per row), then Cr and Cb at half
// size; the plane order matches the YV12 overlay layout.
struct FrameImage {
  uint8_t* base = nullptr;
  uint8_t* luminance = nullptr;
  uint8_t* cr = nullptr;
  uint8_t* cb = nullptr;
  uint16_t* mb_quant = nullptr;  // per macroblock, row by row; 0 for intra
  int locked = 0;
  double show_time = -1;
  int type = 0;  // picture coding type it was decoded as
};

constexpr int kFrameRing = 5;

// Big-endian bit reader over a byte buffer refilled from the channel. The
// buffer keeps zero padding behind the valid bytes, so that peeks near the
// end read zeros rather than memory that is not ours.
struct BitReader {
  static constexpr size_t kPadding = 8192;
  // Bytes behind the valid ones that a reader may look at: the overrun
  // margin of Overrun() and one 8-byte load past it.
  static constexpr size_t kReadable = 8 * 1024 / 8 + 16;
  uint8_t* buffer = nullptr;
  size_t capacity = 0;   // bytes the stream may fill
  size_t position = 0;   // bits
  size_t valid = 0;      // bits
  bool end_of_data = false;

  uint32_t Peek32() const {
    uint64_t v;
    std::memcpy(&v, buffer + (position >> 3), 8);
    v = __builtin_bswap64(v);
    return static_cast<uint32_t>((v << (position & 7)) >> 32);
  }
  // 1 <= n <= 32.
  uint32_t Peek(int n) const { return Peek32() >> (32 - n); }
  void Skip(int n) { position += static_cast<size_t>(n); }
  uint32_t Get(int n) {
    uint32_t v = Peek(n);
    position += static_cast<size_t>(n);
    return v;
  }
  bool GetBit() { return Get(1) != 0; }
  size_t BitsLeft() const { return position < valid ? valid - position : 0; }
  // Past the valid data by more than the padding can absorb: stop reading.
  bool Overrun() const { return position > valid + 8 * 1024; }
};

struct ByteString {
  uint8_t* data = nullptr;
  int size = 0;
};

struct VideoDecoderState {
  // Sequence.
  int horizontal_size = 0;  // padded to 16
  int vertical_size = 0;
  int mb_width = 0, mb_height = 0;
  uint8_t aspect_ratio = 0;
  uint8_t picture_rate = 0;
  int bit_rate = 0;
  int vbv_buffer_size = 0;
  bool constrained = false;
  uint8_t intra_matrix[64];      // natural order
  uint8_t non_intra_matrix[64];  // natural order
  ByteString sequence_extension, sequence_user_data;
  // Quantiser scale times matrix in scan order, for the scale in qm_scale
  // (0 = stale).
  uint16_t intra_qm[64];
  uint16_t non_intra_qm[64];
  int qm_scale = 0;
  // Reconstructed coefficients of the short codes, by [intra][scale]: entry
  // scan position * 16 + level (+ 8 when negative), built on first use of a
  // scale; a bit of `recon_ready` per scale, cleared when a matrix changes.
  int16_t recon[2][32][64 * 16];
  uint32_t recon_ready[2] = {0, 0};

  // Group of pictures.
  bool drop_frame = false;
  int hours = 0, minutes = 0, seconds = 0, pictures = 0;
  bool closed_gop = false, broken_link = false;
  ByteString group_extension, group_user_data;

  // Picture.
  int temporal_reference = 0;
  int coding_type = 0;
  int vbv_delay = 0;
  bool full_pel_forward = false;
  int forward_r_size = 0, forward_f = 1;
  bool full_pel_backward = false;
  int backward_r_size = 0, backward_f = 1;
  ByteString picture_extra, picture_extension, picture_user_data;

  // Slice.
  int slice_vertical_position = 0;
  int quantizer_scale = 1;
  ByteString slice_extra;

  // Macroblock.
  int mb_address = -1;
  int past_mb_address = -1;
  int past_intra_address = -2;
  bool mb_intra = false;
  bool motion_forward = false, motion_backward = false;
  int forward_right = 0, forward_down = 0;    // reconstructed vectors (full-pel doubled)
  int backward_right = 0, backward_down = 0;
  int pred_forward_right = 0, pred_forward_down = 0;  // predictors, half-pels
  int pred_backward_right = 0, pred_backward_down = 0;
  int dc_y = 1024, dc_cr = 1024, dc_cb = 1024;
  alignas(32) int16_t block[64] = {};
  int macroblocks_in_step = 0;
  bool in_picture = false;  // a picture is being decoded
  bool in_slice = false;    // macroblocks of a slice follow

  BitReader bits;
  bool film_ended = false;
  // Pictures taken up for decoding since the state was made, across
  // rewinds: how much work stepping through a film costs.
  int pictures_decoded = 0;

  // References.
  FrameImage* past = nullptr;
  FrameImage* future = nullptr;
  FrameImage* current = nullptr;
  FrameImage ring[kFrameRing];
  int frame_width = 0, frame_height = 0;  // the size the ring was made for

  int16_t noise[64];

  // Timing.
  double frame_rate = -1;
  double seconds_per_frame = 0;
  int frames_to_skip = 0;
  double rate_correction = 0;
  int jump_frame = -1;
  // Read by the caller (MOVARA_getinfo) while the video thread counts.
  std::atomic<double> realtime_start{0};
  std::atomic<int> frames_since_start{0};
  std::atomic<int> current_frame{0};
  double last_time_stamp = -1;
  size_t stamp_position = 0;  // bit position where that packet's data begins
  bool stamp_used = false;
  bool adjust_at_gop = false;
  // Decode as fast as possible, showing every frame: for tests, benchmarks
  // and rendering to files, where there is no clock to keep.
  bool free_running = false;

  VideoDsp dsp;
  const VlcTables* vlc = nullptr;  // Vlc(), kept at hand
  MPEGvideo* owner = nullptr;
  MPEGchannel* channel = nullptr;
};

// Entry points of the bitstream decoder.
VideoDecoderState* NewDecoderState(int buffer_bytes, MPEGvideo* owner, MPEGchannel* channel);
void FreeDecoderState(VideoDecoderState* state);
void ResetDecoderState(VideoDecoderState* state);
bool AllocateFrames(VideoDecoderState* state, int width, int height);
// One step of decoding; with `first` the stream must begin with a sequence
// header. Returns false when the step failed (only possible with `first`).
bool DecodeStep(VideoDecoderState* state, bool first);
// Empties the bit buffer so that decoding restarts from the channel.
void FlushBits(VideoDecoderState* state);

// Macroblock layer (macroblock.cc).
int DecodeMacroblock(VideoDecoderState* state);
void InitVlcTables();

}  // namespace movara::detail

#endif  // MOVARA_VIDEO_VIDEO_STATE_H
