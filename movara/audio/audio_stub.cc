// Stand-in for the audio decoder until it is built: finds the stream's first
// frame header so the player can describe the stream, and plays nothing.
#include "audio/audio_decoder.h"

namespace movara::detail {

namespace {

// Indexed by version * 3 plus the two frequency bits, so version 1 starts at entry 3. The bit
// pattern 3 has no entry and must be rejected before the lookup.
constexpr int kFrequencies[6] = {44100, 48000, 32000, 22050, 24000, 16000};
// Indexed by version, layer - 1 and the four-bit bitrate index. Index 0 reports a rate of 0, and
// index 15 has no column.
constexpr int kBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

}  // namespace

MPEGaudio::MPEGaudio(MPEGchannel* channel, bool sdl_audio) : channel_(channel), sdl_audio_(sdl_audio) {
  // The scan below consumes bytes, so the position is marked first and restored at the end.
  // Otherwise whoever reads the channel next would miss the bytes scanned here.
  MPEGmark* mark = channel_->NewMark(0);
  for (;;) {
    int b0 = channel_->ReadByte();
    if (b0 < 0) break;
    if (b0 != 0xFF) continue;
    int b1 = channel_->ReadByte();
    if (b1 < 0 || (b1 & 0xF0) != 0xF0) continue;
    int b2 = channel_->ReadByte();
    int b3 = channel_->ReadByte();
    if (b3 < 0) break;
    // The layer bits count downwards: 3 is layer 1, 1 is layer 3, and 0 gives 4, which is refused
    // below. The bytes FF FB 90 00 give version 0, layer 3, 44100 Hz and a bitrate of 128.
    int layer = 4 - ((b1 >> 1) & 3);
    int version = (b1 & 8) ? 0 : 1;
    int fi = (b2 >> 2) & 3, bi = b2 >> 4;
    if (layer > 3 || fi == 3 || bi == 15) continue;
    header_.mpegversion = version;
    header_.layer = layer;
    header_.frequency = kFrequencies[version * 3 + fi];
    header_.bitrate = kBitrates[version][layer - 1][bi];
    header_.mode = b3 >> 6;
    break;
  }
  if (mark) {
    channel_->GotoMark(mark);
    channel_->DropMark(mark);
  }
}

MPEGaudio::~MPEGaudio() = default;
double MPEGaudio::Clock() { return play_time_; }
void MPEGaudio::Play() { paused_ = false; }
void MPEGaudio::Stop() {
  playing_ = false;
  paused_ = false;
}
void MPEGaudio::Rewind() { Stop(); }
void MPEGaudio::ResyncClock(double seconds) { play_time_ = seconds; }
void MPEGaudio::Skip(float) {}
int MPEGaudio::Status() { return valid_ ? (playing_ ? 1 : 0) : -1; }
bool MPEGaudio::DescribeAudio(MPEG_AudioInfo* info) {
  *info = header_;
  return true;
}
void MPEGaudio::SetVolume(int volume) {
  // Scales 0..100 to 0..128 with integer division, so 50 becomes 64. Values outside the range
  // leave the volume as it was.
  if (volume >= 0 && volume <= 100) volume_ = volume * 128 / 100;
}
bool MPEGaudio::WantedSpec(SDL_AudioSpec* wanted) {
  wanted->freq = header_.frequency;
  wanted->format = AUDIO_S16LSB;
  wanted->channels = header_.mode == 3 ? 1 : 2;
  wanted->samples = 4096;
  wanted->callback = nullptr;
  wanted->userdata = this;
  return true;
}
void MPEGaudio::ActualSpec(const SDL_AudioSpec*) {}
int MPEGaudio::PlayAudio(Uint8*, int) { return 0; }

}  // namespace movara::detail
