// Feeds memory to the demultiplexer and drains every channel it finds, then
// seeks into the middle and drains again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/mpeg_system.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

void DrainAll(movara::detail::MPEGsystem* system) {
  uint8_t buf[1024];
  for (int i = 0; system->Streams()[i]; ++i) {
    movara::detail::MPEGchannel* c = system->Streams()[i];
    while (c->Read(buf, sizeof buf, false) > 0) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<uint8_t> copy(data, data + size);
  SDL_RWops* rw = SDL_RWFromMem(copy.data(), static_cast<int>(copy.size()));
  if (!rw) return 0;
  {
    movara::detail::MPEGsystem system(rw);
    system.SizeInBytes();
    system.DurationSeconds();
    system.AudioTimeAt(static_cast<int>(size / 2));
    DrainAll(&system);
    if (system.SeekBytes(static_cast<int>(size / 3))) DrainAll(&system);
  }
  SDL_RWclose(rw);
  return 0;
}
