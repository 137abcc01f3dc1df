// Tables of the stream headers that the demultiplexer and the decoders both
// read: the audio frame header's sampling frequencies and bit rates, and
// the video sequence header's picture rates.
#ifndef MOVARA_BASE_STREAM_TABLES_H
#define MOVARA_BASE_STREAM_TABLES_H

namespace movara::detail {

// Hz by [version * 3 + index]; version 1 is the lower sampling frequencies.
inline constexpr int kAudioFrequencies[6] = {44100, 48000, 32000, 22050, 24000, 16000};

// kbit/s by [version][layer - 1][index]; index 0 is the free format.
inline constexpr int kAudioBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

// Pictures a second by the sequence header's 4-bit picture rate code.
// Codes 1 to 8 are the standard's rates; code 9 is 15 (written by some
// encoders for low-rate video); 0 is forbidden and 10 to 15 are reserved,
// and all of them play at 30.
inline constexpr double kPictureRates[16] = {30, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001,
                                             60, 15, 30, 30, 30, 30, 30, 30};

constexpr double PictureRate(int code) { return kPictureRates[code & 15]; }

}  // namespace movara::detail

#endif  // MOVARA_BASE_STREAM_TABLES_H
