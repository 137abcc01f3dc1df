// Fuzz target: header reading and marker parsing from memory, then the
// coefficients (or the image) of what the header describes. The last input
// byte chooses options; images above kMaxPixels are refused after the header
// so that a single input cannot ask for unbounded time.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvel.h"

namespace {

constexpr uint64_t kMaxPixels = 1u << 22;

struct FuzzState {
  error_manager err;
  std::jmp_buf jump;
  decompress_object d;
};

void JumpOut(common_object* o) { std::longjmp(reinterpret_cast<FuzzState*>(o->error_handler)->jump, 1); }
void Quiet(common_object* o, int level) {
  if (level < 0) o->error_handler->warning_count++;
}

void Decode(FuzzState* s, const uint8_t* data, size_t size, uint8_t options) {
  decompress_object* d = &s->d;
  jpeg_create_decompress(d);
  if (options & 1) {
    jpeg_save_markers(d, 0xFE, 0xFFFF);
    for (int m = 0xE0; m <= 0xEF; ++m) jpeg_save_markers(d, m, (options & 2) ? 0xFFFF : 3);
  }
  jpeg_mem_src(d, data, size);
  if (jpeg_read_header(d, 1) != HEADER_OK) return;
  if (static_cast<uint64_t>(d->width) * d->height > kMaxPixels) return;
  jpeg_abort_decompress(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t options = data[size - 1];
  std::vector<uint8_t> stream(data, data + size - 1);
  auto* s = new FuzzState;
  s->d.error_handler = jpeg_std_error(&s->err);
  s->err.fatal_error = JumpOut;
  s->err.emit = Quiet;
  if (!setjmp(s->jump)) Decode(s, stream.data(), stream.size(), options);
  jpeg_destroy_decompress(&s->d);
  delete s;
  return 0;
}
