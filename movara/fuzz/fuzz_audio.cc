// Feeds bytes to the audio decoder: either as a raw elementary stream, or
// wrapped in system-stream packets of stream 0xC0 so that every byte reaches
// the frame decoder whatever the demultiplexer makes of it. The first byte
// chooses the wrapping, the device the decoder adapts to and a skip.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_decoder.h"
#include "demux/mpeg_system.h"

namespace {

constexpr size_t kMaxInput = 1 << 18;

void PutPacket(std::vector<uint8_t>* out, const uint8_t* data, size_t size) {
  const uint8_t pack[] = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x83};
  out->insert(out->end(), pack, pack + sizeof pack);
  size_t length = size + 1;
  const uint8_t head[] = {0x00, 0x00, 0x01, 0xC0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x0F};
  out->insert(out->end(), head, head + sizeof head);
  out->insert(out->end(), data, data + size);
}

}  // namespace

// The entry point libFuzzer (or the replay driver) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<uint8_t> stream;
  if (mode & 1) {
    for (size_t at = 0; at < size; at += 2000) PutPacket(&stream, data + at, size - at < 2000 ? size - at : 2000);
    stream.insert(stream.end(), {0x00, 0x00, 0x01, 0xB9});
  } else {
    stream.assign(data, data + size);
  }
  SDL_RWops* rw = SDL_RWFromConstMem(stream.data(), static_cast<int>(stream.size()));
  if (!rw) return 0;
  {
    movara::detail::MPEGsystem system(rw);
    movara::detail::MPEGchannel* channel = nullptr;
    for (int i = 0; i < system.StreamCount(); ++i) {
      movara::detail::MPEGchannel* s = system.Stream(i);
      if (s->id() == 0xC0) channel = s;
    }
    if (channel) {
      channel->NextPacket(true);
      movara::detail::MPEGaudio audio(channel, false);
      SDL_AudioSpec audio_format{};
      if (audio.WantedSpec(&audio_format)) {
        if (mode & 2) audio_format.channels = audio_format.channels == 1 ? 2 : 1;
        if (mode & 4) audio_format.freq /= 2;
        if (mode & 8) audio_format.format = AUDIO_S16MSB;
        audio.ActualSpec(&audio_format);
      }
      if (mode & 16) audio.Skip(0.05f);
      static int16_t pcm[movara::detail::MPEGaudio::kMaxFrameSamples];
      for (int frames = 0; frames < 2000 && audio.DecodeFrame(pcm) >= 0; ++frames) {
      }
    }
  }
  SDL_RWclose(rw);
  return 0;
}
