// Sequence, group-of-pictures, picture and slice layers, the reference
// picture shuffle and the frame timing of the video decoder.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/cpu.h"
#include "base/start_codes.h"
#include "base/stream_tables.h"
#include "demux/mpeg_channel.h"
#include "video/video_decoder.h"
#include "video/video_state.h"
#include "video/vlc_tables.h"

namespace movara::detail {

namespace {

// Turns the bytes of a channel into pictures and hands them to the owner in display order, paced
// by a clock. DecodeStep drives it: a call acts on the next start code, parsing a header or
// decoding a batch of macroblocks, so callers loop until film_ended is set. Progress is kept in
// VideoDecoderState, where in_picture and in_slice tell the next call where the last one stopped.
// A finished picture passes through EndOfPicture, which shuffles the reference frames, then
// DisplayAndTime and TimingStep, which count it and decide what to skip. Pictures are refused
// until a sequence header has been read and AllocateFrames has made the frames.
constexpr int kMacroblocksPerStep = 100;
constexpr size_t kMacroblockReserve = 4096;  // bytes kept ahead of the reader
constexpr int kMaxDimension = 4096;
constexpr int kMaxExtensionBytes = 1 << 16;


void FreeBytes(ByteString* b) {
  std::free(b->data);
  b->data = nullptr;
  b->size = 0;
}

// Refills the bit buffer from the channel once fewer than `bytes` remain.
void EnsureBytes(VideoDecoderState* s, size_t bytes) {
  // Positions in the reader are in bits. The unread bytes move to the front of the buffer and only
  // the offset inside the first byte survives, so a buffer offset held by a caller is stale after
  // this call.
  BitReader& br = s->bits;
  if (br.end_of_data || br.BitsLeft() >= bytes * 8) return;
  size_t first = br.position >> 3;
  size_t valid_bytes = br.valid >> 3;
  size_t keep = valid_bytes > first ? valid_bytes - first : 0;
  if (keep > 0) std::memmove(br.buffer, br.buffer + first, keep);
  br.position = keep > 0 ? (br.position & 7) : 0;
  size_t consumed_before = static_cast<size_t>(s->channel->pos());
  int n = s->channel->Read(br.buffer + keep, static_cast<int>(br.capacity - keep), false);
  if (n < 0) n = 0;
  s->last_time_stamp = s->channel->PacketTime();
  size_t packet_start = static_cast<size_t>(s->channel->time_pos());
  // Bit offset in the buffer at which the stamped packet begins. With 100 bytes kept, the channel
  // at 5000 and the packet at 5300, that is (300 + 100) * 8 = 3200; a packet that began earlier
  // counts from the first new byte.
  s->stamp_position = (packet_start > consumed_before ? packet_start - consumed_before + keep : keep) * 8;
  s->stamp_used = false;
  size_t total = keep + static_cast<size_t>(n);
  // A failed read is treated like an empty one. The tail goes in only once, because end_of_data
  // makes later calls return at the top until FlushBits clears it.
  if (n == 0) {
    static constexpr uint8_t kTail[8] = {0, 0, 0, 0, 0, 0, 1, 0xB7};
    std::memcpy(br.buffer + total, kTail, sizeof kTail);
    total += sizeof kTail;
    br.end_of_data = true;
  }
  br.valid = total * 8;
  // Readers stop once past the valid bits by the overrun margin; zeros up
  // to there and one 64-bit load beyond are all that can be read.
  std::memset(br.buffer + total, 0, BitReader::kReadable);
}

// Moves to the next start code that begins a header or slice; codes of no
// interest are passed over. False when the data ends first.
bool NextStartCode(VideoDecoderState* s) {
  BitReader& br = s->bits;
  // Start codes are byte aligned, so a position inside a byte is rounded up. On success the code
  // itself stays unread, and callers peek at it or skip its 32 bits.
  br.position = (br.position + 7) & ~size_t{7};
  for (;;) {
    EnsureBytes(s, kMacroblockReserve);
    size_t i = br.position >> 3;
    const size_t end = br.valid >> 3;
    const uint8_t* b = br.buffer;
    while (i + 3 < end) {
      // A third byte above 1 cannot belong to a 00 00 01 prefix at any position, so the scan may
      // jump past all three bytes.
      if (b[i + 2] > 1) {
        i += 3;
      } else if (b[i + 2] == 1 && b[i] == 0 && b[i + 1] == 0) {
        break;
      } else {
        ++i;
      }
    }
    if (i + 3 < end) {
      br.position = i * 8;
      uint32_t code = 0x100u | b[i + 3];
      if (code == kSequenceCode || code == kGroupCode || code == kPictureCode || IsSliceCode(code) ||
          code == kExtensionCode || code == kUserDataCode) {
        return true;
      }
      br.position += 32;
      continue;
    }
    // The last three bytes stay unread, since a prefix may be split between this buffer load and
    // the next. The position only ever moves forward here.
    size_t tail = end >= 3 ? (end - 3) * 8 : 0;
    if (tail > br.position) br.position = tail;
    if (br.end_of_data) {
      br.position = br.valid;
      return false;
    }
    // Asking for more than is left forces a refill; the plain reserve at the top of the loop could
    // already be met and the scan would then never advance.
    EnsureBytes(s, br.BitsLeft() / 8 + kMacroblockReserve);
  }
}

// Extension and user data after a header: each replaces the previous one of
// that header level.
void ReadExtensions(VideoDecoderState* s, ByteString* extension, ByteString* user_data) {
  // Expects the reader to stand on a start code, as NextStartCode leaves it. Any other code
  // returns at once with the stored data untouched.
  BitReader& br = s->bits;
  for (;;) {
    uint32_t code = br.Peek32();
    if (code != kExtensionCode && code != kUserDataCode) return;
    ByteString* target = code == kExtensionCode ? extension : user_data;
    br.Skip(32);
    FreeBytes(target);
    // Starts at zero to match the block just freed. Storage grows by 1024 bytes and is trimmed
    // afterwards: 1500 bytes take two steps to 2048, then shrink to 1500.
    int capacity = 0;
    for (;;) {
      EnsureBytes(s, 16);
      if (br.BitsLeft() < 24 || br.Peek(24) == 1) break;
      uint8_t byte = static_cast<uint8_t>(br.Get(8));
      // Bytes beyond the limit are still read, so that the loop reaches the next start code, but
      // they are not stored.
      if (target->size >= kMaxExtensionBytes) continue;
      if (target->size == capacity) {
        auto* grown = static_cast<uint8_t*>(std::realloc(target->data, capacity + 1024));
        if (!grown) break;
        target->data = grown;
        capacity += 1024;
      }
      target->data[target->size++] = byte;
    }
    if (target->size > 0 && target->size < capacity) {
      // If the trimming fails, the larger block remains valid and is kept.
      if (auto* fit = static_cast<uint8_t*>(std::realloc(target->data, target->size))) target->data = fit;
    }
    if (!NextStartCode(s)) return;
  }
}

void ReadExtraInformation(VideoDecoderState* s, ByteString* extra) {
  BitReader& br = s->bits;
  FreeBytes(extra);
  // Each extra byte is announced by a 1 bit and a 0 bit ends the list. The zeros that EnsureBytes
  // puts behind the data therefore end it too.
  while (br.GetBit()) {
    uint8_t byte = static_cast<uint8_t>(br.Get(8));
    if (br.Overrun()) return;
    if (extra->size < kMaxExtensionBytes) {
      auto* grown = static_cast<uint8_t*>(std::realloc(extra->data, extra->size + 1));
      // Without memory the byte is dropped but reading goes on, so the bit position stays right
      // for whatever follows the list.
      if (!grown) continue;
      extra->data = grown;
      extra->data[extra->size++] = byte;
    }
  }
}

// Squares the inverse transform of the non-intra matrix, which DisplayFrame scales by the
// macroblock quantizer to estimate pixel errors. It has to run again whenever that matrix changes.
// A square such as 200 * 200 = 40000 does not fit a signed 16-bit value, but DisplayFrame casts it
// back to unsigned and gets 40000 again.
void ComputeNoise(VideoDecoderState* s) {
  alignas(16) int16_t block[64];
  for (int i = 0; i < 64; ++i) block[i] = s->non_intra_matrix[i];
  IdctScalar(block);
  for (int i = 0; i < 64; ++i) s->noise[i] = static_cast<int16_t>(block[i] * block[i]);
}

bool ParseSequence(VideoDecoderState* s) {
  BitReader& br = s->bits;
  br.Skip(32);
  int width = static_cast<int>(br.Get(12));
  int height = static_cast<int>(br.Get(12));
  // Sizes are rounded up to whole macroblocks: 350 becomes 352, or 22 macroblocks. Later headers
  // are compared by the rounded size, so 350 and 352 count as the same; frame_width is set by
  // AllocateFrames.
  int padded_w = (width + 15) & ~15, padded_h = (height + 15) & ~15;
  // The frame images and the overlay were made for one size; a stream that
  // changes it, or claims an absurd one, is not followed.
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension ||
      (s->frame_width && (padded_w != s->frame_width || padded_h != s->frame_height))) {
    return false;
  }
  s->horizontal_size = padded_w;
  s->vertical_size = padded_h;
  s->mb_width = padded_w / 16;
  s->mb_height = padded_h / 16;
  s->aspect_ratio = static_cast<uint8_t>(br.Get(4));
  s->picture_rate = static_cast<uint8_t>(br.Get(4));
  s->bit_rate = static_cast<int>(br.Get(18));
  br.Skip(1);
  s->vbv_buffer_size = static_cast<int>(br.Get(10));
  s->constrained = br.GetBit();
  // A sequence header without a matrix brings back the default one.
  if (br.GetBit()) {
    // The stream sends the 64 entries in zigzag order; kZigzag puts each one at its place in the
    // block.
    for (int i = 0; i < 64; ++i) s->intra_matrix[kZigzag[i]] = static_cast<uint8_t>(br.Get(8));
  } else {
    std::memcpy(s->intra_matrix, kDefaultIntraMatrix, 64);
  }
  if (br.GetBit()) {
    for (int i = 0; i < 64; ++i) s->non_intra_matrix[kZigzag[i]] = static_cast<uint8_t>(br.Get(8));
  } else {
    std::memset(s->non_intra_matrix, 16, 64);
  }
  ComputeNoise(s);
  s->qm_scale = 0;
  s->recon_ready[0] = s->recon_ready[1] = 0;
  // The header itself was complete, so running out of data here is still a success; the next
  // DecodeStep finds the end and closes the film.
  if (!NextStartCode(s)) return true;
  ReadExtensions(s, &s->sequence_extension, &s->sequence_user_data);
  return true;
}

void ParseGroup(VideoDecoderState* s) {
  BitReader& br = s->bits;
  br.Skip(32);
  s->drop_frame = br.GetBit();
  s->hours = static_cast<int>(br.Get(5));
  s->minutes = static_cast<int>(br.Get(6));
  br.Skip(1);
  s->seconds = static_cast<int>(br.Get(6));
  s->pictures = static_cast<int>(br.Get(6));
  s->closed_gop = br.GetBit();
  s->broken_link = br.GetBit();
  // ResyncClock requests this after a seek, and the first group with a known frame rate answers it
  // once. At 25 frames a second, a time code of 0:01:02 with picture 12 gives 62 * 25 + 12 = 1562.
  if (s->adjust_at_gop && s->frame_rate > 0) {
    int frame = static_cast<int>((s->hours * 3600 + s->minutes * 60 + s->seconds) * s->frame_rate + s->pictures);
    s->current_frame = s->frames_since_start = frame;
    s->adjust_at_gop = false;
  }
  if (NextStartCode(s)) ReadExtensions(s, &s->group_extension, &s->group_user_data);
}

// False when the picture cannot be decoded (refused).
bool ParsePicture(VideoDecoderState* s, double time) {
  BitReader& br = s->bits;
  br.Skip(32);
  if (!s->ring[0].base || s->mb_width == 0) {
    std::printf("Warning: picture block before sequence header block\n");
    return false;
  }
  s->temporal_reference = static_cast<int>(br.Get(10));
  s->coding_type = static_cast<int>(br.Get(3));
  if (s->coding_type == kPictureD) {
    std::fprintf(stderr, "ERROR:  MPEG-1 Streams with D-frames are not supported\n");
    s->film_ended = true;
    return false;
  }
  if (s->coding_type < kPictureI || s->coding_type > kPictureB) return false;
  // A picture is refused when the frames it predicts from are absent, as after a reset or a seek.
  // P needs one reference; B needs two, unless the group is closed, when the later one is enough.
  if (s->coding_type == kPictureP && !s->future) return false;
  if (s->coding_type == kPictureB && !(s->future && (s->past || s->closed_gop))) return false;
  s->vbv_delay = static_cast<int>(br.Get(16));
  if (s->coding_type != kPictureI) {
    s->full_pel_forward = br.GetBit();
    int code = static_cast<int>(br.Get(3));
    // Zero has no meaning as a range code and would give a negative shift below. A code of 3 gives
    // a size of 2 and a factor of 4.
    if (code == 0) return false;
    s->forward_r_size = code - 1;
    s->forward_f = 1 << s->forward_r_size;
  }
  if (s->coding_type == kPictureB) {
    s->full_pel_backward = br.GetBit();
    int code = static_cast<int>(br.Get(3));
    if (code == 0) return false;
    s->backward_r_size = code - 1;
    s->backward_f = 1 << s->backward_r_size;
  }
  ReadExtraInformation(s, &s->picture_extra);
  if (NextStartCode(s)) ReadExtensions(s, &s->picture_extension, &s->picture_user_data);
  FrameImage* free_frame = nullptr;
  // References are excluded both by lock and by pointer. The previous current frame may be taken
  // again, since its picture is finished by the time a new header is parsed.
  for (FrameImage& f : s->ring) {
    if (f.locked == 0 && &f != s->past && &f != s->future) {
      free_frame = &f;
      break;
    }
  }
  if (!free_frame) return false;
  s->current = free_frame;
  s->current->show_time = time;
  s->current->type = s->coding_type;
  s->pictures_decoded++;
  s->mb_address = -1;
  s->past_mb_address = -1;
  s->in_picture = true;
  return true;
}

bool ParseSlice(VideoDecoderState* s) {
  BitReader& br = s->bits;
  uint32_t code = br.Get(32);
  int vertical = static_cast<int>(code & 0xFF);
  if (vertical < 1 || vertical > s->mb_height) return false;
  s->slice_vertical_position = vertical;
  int q = static_cast<int>(br.Get(5));
  s->quantizer_scale = q > 0 ? q : 1;
  ReadExtraInformation(s, &s->slice_extra);
  // One before the first macroblock of the row, so that the first increment lands on it. Slice 3
  // of a picture 22 macroblocks wide gives 2 * 22 - 1 = 43, and the row begins at 44.
  s->mb_address = (vertical - 1) * s->mb_width - 1;
  s->past_mb_address = s->mb_address;
  s->pred_forward_right = s->pred_forward_down = 0;
  s->pred_backward_right = s->pred_backward_down = 0;
  // Even macroblock 0 has -1 as the address before it, so -2 can never pass for a direct
  // neighbour.
  s->past_intra_address = -2;
  s->in_slice = true;
  return true;
}

// Runs once for each picture shown or passed over, and sets frames_to_skip for the following ones.
// play_time advances by one frame in either case, which lets skipping catch up with the clock.
void TimingStep(VideoDecoderState* s) {
  MPEGvideo* owner = s->owner;
  s->frames_since_start++;
  s->current_frame++;
  // The rate is negative until the first picture is timed; by then a sequence header has supplied
  // picture_rate.
  if (s->frame_rate < 0) {
    s->frame_rate = PictureRate(s->picture_rate);
    s->seconds_per_frame = 1.0 / s->frame_rate;
  }
  owner->play_time() += s->seconds_per_frame;
  if (s->current && s->current->show_time > 0) s->current->show_time = -1;
  if (s->jump_frame >= 0) {
    // While jumping, the clock is ignored and only the picture after the count reaches the target
    // is shown. For target 10, the count reaching 10 clears the skip, the next picture is
    // displayed and the count becomes 11.
    s->frames_to_skip = s->current_frame == s->jump_frame ? 0 : 1;
    return;
  }
  if (s->free_running) return;
  if (s->frames_to_skip > 0) {
    s->frames_to_skip--;
    return;
  }
  MPEGaudioaction* clock = owner->clock_source();
  double now = static_cast<unsigned>(SDL_GetTicks()) / 1000.0;
  // Without a clock source, time runs from realtime_start. RunThread adds the present time to it
  // on starting and subtracts it on ending, so time spent stopped does not count.
  double master = clock ? clock->Clock() : now - s->realtime_start;
  double diff = master - owner->play_time();
  double frame = s->seconds_per_frame;
  // Ahead of the clock: sleeps for all but 10 ms of the lead, so a lead of 50 ms waits 40 ms.
  if (diff < -0.01) {
    s->rate_correction = 0;
    double ms = (-diff - 0.01) * 1000;
    // A clock far behind would park the thread for good; a frame time
    // at a time keeps stop requests answered.
    if (ms > 1000 * frame + 100) ms = 1000 * frame + 100;
    SDL_Delay(static_cast<Uint32>(std::lround(ms)));
    s->frames_to_skip = 0;
  } else if (diff >= 2 * frame) {
    // Two to four frames late, the correction eases off: from 4 it drops to 3 and two frames are
    // skipped, from 0 just one. Four or more frames late, it climbs by 1 up to 4, and about that
    // many are skipped.
    if (diff < 4 * frame) {
      if (s->rate_correction > 0) s->rate_correction -= 1;
      s->frames_to_skip = 1 - static_cast<int>(-s->rate_correction / 2);
    } else {
      s->rate_correction = s->rate_correction + 1 > 4 ? 4 : s->rate_correction + 1;
      s->frames_to_skip = static_cast<int>(s->rate_correction + 0.9);
    }
  } else if (s->rate_correction > 0) {
    s->rate_correction /= 2;
  }
}

void DisplayAndTime(VideoDecoderState* s, FrameImage* frame) {
  if (!frame) return;
  // The display comes before the timing because TimingStep changes frames_to_skip for the next
  // picture and may sleep until that one is due.
  if (s->frames_to_skip == 0) s->owner->DisplayFrame(frame);
  TimingStep(s);
}

void EndOfPicture(VideoDecoderState* s) {
  s->in_picture = false;
  s->in_slice = false;
  FrameImage* show = nullptr;
  if (s->coding_type == kPictureI || s->coding_type == kPictureP) {
    if (!s->future) {
      s->future = s->current;
      s->current->locked |= kLockFuture;
    } else {
      // The oldest reference must lose its lock before the pointer moves on, or its frame would
      // never become free for ParsePicture.
      if (s->past) s->past->locked &= ~kLockPast;
      s->past = s->future;
      s->past->locked = (s->past->locked & ~kLockFuture) | kLockPast;
      s->future = s->current;
      s->future->locked |= kLockFuture;
      show = s->past;
    }
  } else if (s->coding_type == kPictureB) {
    show = s->current;
  }
  DisplayAndTime(s, show);
}

// Skips to the next picture, group or sequence header.
void SkipPicture(VideoDecoderState* s) {
  for (;;) {
    if (!NextStartCode(s)) return;
    uint32_t code = s->bits.Peek32();
    if (code == kPictureCode || code == kGroupCode || code == kSequenceCode) return;
    s->bits.Skip(32);
  }
}

void EndOfFilm(VideoDecoderState* s) {
  if (s->in_picture) {
    EndOfPicture(s);
    // Stepping to a frame that the last picture showed: the final frame
    // waits for the next step, so that asking for it next finds it ahead
    // rather than behind (which would decode the film again from the start).
    if (s->jump_frame >= 0 && s->current_frame > s->jump_frame) return;
  }
  if (s->film_ended) return;
  s->film_ended = true;
  // The last reference is normally shown when another one follows; none will, so it is shown here.
  // Making it current also lets RenderFinal pick it as the last frame.
  if (s->future) {
    s->current = s->future;
    DisplayAndTime(s, s->future);
  }
}

void DecodeMacroblocks(VideoDecoderState* s) {
  BitReader& br = s->bits;
  // The batch is limited so that RunThread can check for a stop request between steps. in_slice
  // stays set when the limit is reached, and the next DecodeStep carries on in the same slice.
  for (int n = 0; n < kMacroblocksPerStep; ++n) {
    EnsureBytes(s, kMacroblockReserve);
    // 23 zero bits are the beginning of a start code prefix, so the slice is over.
    if (br.Peek(23) == 0 || br.Overrun()) {
      s->in_slice = false;
      if (!NextStartCode(s)) {
        EndOfFilm(s);
        return;
      }
      uint32_t code = br.Peek32();
      if (IsSliceCode(code)) {
        if (!ParseSlice(s)) {
          std::fprintf(stderr, "mpegVidRsrc ParseSlice\n");
          br.Skip(32);
        }
        return;
      }
      if (code == kSequenceErrorCode) return;
      // Any other header ends the picture. Its code stays unread and is handled by the next step.
      EndOfPicture(s);
      return;
    }
    if (DecodeMacroblock(s) < 0) {
      // The rest of the slice stays as it was; decoding resumes at the
      // next slice.
      s->in_slice = false;
      br.Skip(1);
      NextStartCode(s);
      return;
    }
  }
}

}  // namespace

// With no valid bits the next EnsureBytes reads from the channel at its present place. A picture
// under way is abandoned without being shown.
void FlushBits(VideoDecoderState* s) {
  s->bits.position = 0;
  s->bits.valid = 0;
  s->bits.end_of_data = false;
  std::memset(s->bits.buffer, 0, BitReader::kPadding);
  s->in_slice = false;
  s->in_picture = false;
}

VideoDecoderState* NewDecoderState(int buffer_bytes, MPEGvideo* owner, MPEGchannel* channel) {
  auto* s = new (std::nothrow) VideoDecoderState;
  if (!s) return nullptr;
  s->bits.capacity = static_cast<size_t>(buffer_bytes);
  // The room past the capacity is needed because EnsureBytes may fill the buffer completely and
  // then append its tail and a run of zeros.
  s->bits.buffer = new (std::nothrow) uint8_t[s->bits.capacity + BitReader::kPadding + 16];
  if (!s->bits.buffer) {
    delete s;
    return nullptr;
  }
  s->owner = owner;
  s->channel = channel;
  std::memcpy(s->intra_matrix, kDefaultIntraMatrix, 64);
  std::memset(s->non_intra_matrix, 16, 64);
  ComputeNoise(s);
  s->frame_rate = -1;
  InitVideoDsp(&s->dsp, CpuFlags());
  s->vlc = &Vlc();
  ResetDecoderState(s);
  return s;
}

// Frees the frames, the header data and the bit buffer; the owner and channel are only borrowed
// and stay untouched. Null is accepted.
void FreeDecoderState(VideoDecoderState* s) {
  if (!s) return;
  for (FrameImage& f : s->ring) {
    delete[] f.base;
    delete[] f.mb_quant;
  }
  for (ByteString* b : {&s->sequence_extension, &s->sequence_user_data, &s->group_extension, &s->group_user_data,
                        &s->picture_extra, &s->picture_extension, &s->picture_user_data, &s->slice_extra}) {
    FreeBytes(b);
  }
  delete[] s->bits.buffer;
  delete s;
}

void ResetDecoderState(VideoDecoderState* s) {
  s->past = s->future = s->current = nullptr;
  for (FrameImage& f : s->ring) f.locked = 0;
  s->rate_correction = 0;
  FlushBits(s);
  s->film_ended = false;
  s->frames_since_start = 0;
  s->frames_to_skip = 0;
  s->jump_frame = -1;
  s->current_frame = 0;
  s->adjust_at_gop = false;
  s->realtime_start = 0;
}

bool AllocateFrames(VideoDecoderState* s, int width, int height) {
  int w = (width + 15) & ~15, h = (height + 15) & ~15;
  // One luminance plane and two chroma planes of a quarter each, in one block: 352 x 240 takes
  // 84480 + 2 * 21120 = 126720 bytes.
  size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
  int mbs = (w / 16) * (h / 16);
  for (FrameImage& f : s->ring) {
    delete[] f.base;
    delete[] f.mb_quant;
    // Clears the freed pointers, so that a failed allocation leaves nothing that FreeDecoderState
    // would delete twice.
    f = FrameImage{};
    f.base = new (std::nothrow) uint8_t[bytes];
    f.mb_quant = new (std::nothrow) uint16_t[mbs > 0 ? mbs : 1];
    if (!f.base || !f.mb_quant) return false;
    f.luminance = f.base;
    f.cr = f.base + static_cast<size_t>(w) * h;
    f.cb = f.cr + static_cast<size_t>(w) * h / 4;
    std::memset(f.luminance, 16, static_cast<size_t>(w) * h);
    // Cb follows cr directly, so this one fill of half the luminance size covers both.
    std::memset(f.cr, 128, static_cast<size_t>(w) * h / 2);
    std::memset(f.mb_quant, 0, sizeof(uint16_t) * (mbs > 0 ? mbs : 1));
  }
  s->frame_width = w;
  s->frame_height = h;
  s->past = s->future = s->current = nullptr;
  return true;
}

bool DecodeStep(VideoDecoderState* s, bool first) {
  BitReader& br = s->bits;
  if (first) {
    // The header is only peeked at; the switch below parses it in the same call.
    if (!NextStartCode(s) || br.Peek32() != kSequenceCode) {
      s->owner->ReportError("Invalid sequence in video stream");
      return false;
    }
  }
  if (s->film_ended) return true;
  if (s->in_slice) {
    DecodeMacroblocks(s);
    return true;
  }
  if (!NextStartCode(s)) {
    EndOfFilm(s);
    return true;
  }
  uint32_t code = br.Peek32();
  switch (code) {
    case kPictureCode: {
      // ParsePicture overwrites coding_type and current, which EndOfPicture needs, so the pending
      // picture is finished first.
      if (s->in_picture) EndOfPicture(s);
      double time = -1;
      // A time stamp belongs to the first picture that starts at or after its packet; later
      // pictures get -1 until a refill brings a new stamp.
      if (!s->stamp_used && s->stamp_position <= br.position) {
        time = s->last_time_stamp;
        s->stamp_used = true;
      }
      bool ok = ParsePicture(s, time);
      bool drop = ok && s->coding_type == kPictureB && s->frames_to_skip > 0 && s->jump_frame < 0;
      if (!ok || drop) {
        if (!ok && s->in_picture) s->in_picture = false;
        s->in_picture = false;
        SkipPicture(s);
        // A dropped picture still counts, which advances the play time and uses up one of the
        // frames to skip.
        if (drop) TimingStep(s);
        return true;
      }
      if (!NextStartCode(s) || !IsSliceCode(br.Peek32()) || !ParseSlice(s)) {
        std::fprintf(stderr, "mpegVidRsrc ParseSlice\n");
        return true;
      }
      DecodeMacroblocks(s);
      return true;
    }
    case kSequenceCode:
      if (s->in_picture) EndOfPicture(s);
      if (!ParseSequence(s)) {
        std::fprintf(stderr, "mpegVidRsrc ParseSeqHead\n");
        NextStartCode(s);
      }
      return true;
    case kSequenceErrorCode:
      br.Skip(32);
      NextStartCode(s);
      return true;
    case kSequenceEndCode:
    case kIsoEndCode:
      br.Skip(32);
      return true;
    case kGroupCode:
      if (s->in_picture) EndOfPicture(s);
      ParseGroup(s);
      return true;
    default:
      // Slices resume here after a damaged one, as in_picture is still set. Outside a picture they
      // are passed over.
      if (IsSliceCode(code) && s->in_picture) {
        if (!ParseSlice(s)) {
          std::fprintf(stderr, "mpegVidRsrc ParseSlice\n");
          br.Skip(32);
          return true;
        }
        DecodeMacroblocks(s);
        return true;
      }
      br.Skip(32);
      return true;
  }
}

}  // namespace movara::detail
