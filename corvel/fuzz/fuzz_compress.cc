// Compression with settings taken from the input: sizes, colour spaces,
// sampling factors, DCT sizes and kinds, smoothing, restarts, Huffman or
// arithmetic coding and arbitrary scan scripts. Whatever the settings,
// compression must either finish or stop through the error manager; the
// pixels come from the input's tail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvel.h"
#include "fatal_trap.h"

namespace {


// Turns a byte string into one compression run: Parse decodes it into settings, a scan script and
// pixels, and Run drives the public compression calls with them. The two share file-level statics,
// so Parse must come first. A fatal error jumps back into Run, which destroys the object and frees
// the output just as the normal path does. Input that runs out reads as zero bytes, so any length
// is accepted.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

corvel_support::FatalTrap trap;
compress_object c;
uint8_t* buffer;
unsigned long size;
std::vector<uint8_t> pixels;
std::vector<uint8_t*> rows;
scan_entry script[24];


struct Settings {
  uint32_t width, height;
  int pick, coded_pick, quality, dct_size, scans;
  uint8_t flags, scale, restart, sampling[4];
};

Settings s;

// Parallel to kChannels: one pick selects both the space and its samples per pixel.
const int kSpaces[] = {COLOR_GRAY, COLOR_RGB, COLOR_YCC, COLOR_CMYK, COLOR_YCCK, COLOR_UNKNOWN};
const int kChannels[] = {1, 3, 3, 4, 4, 2};

void Parse(const uint8_t* data, size_t n) {
  Reader in{data, n};
  s.width = 1 + in.Byte() % 80;
  s.height = 1 + in.Byte() % 80;
  s.pick = in.Byte() % 6;
  // Values 0 to 5 select a coded space; 6 leaves the default in place.
  s.coded_pick = in.Byte() % 7;
  s.flags = in.Byte();
  s.quality = in.Byte() % 101;
  s.dct_size = 1 + in.Byte() % 16;
  s.scale = in.Byte();
  for (uint8_t& v : s.sampling) v = in.Byte();
  s.restart = in.Byte();
  // At most 24 scans, the size of script.
  s.scans = in.Byte() % 25;
  for (int i = 0; i < s.scans; ++i) {
    scan_entry& e = script[i];
    e.comps = 1 + in.Byte() % 4;
    // Can exceed the components present, and Ss and Se below can reach 65 although a block ends at
    // 63, so invalid scripts occur too.
    for (int k = 0; k < 4; ++k) e.comp_index[k] = in.Byte() % 5;
    e.Ss = in.Byte() % 66;
    e.Se = in.Byte() % 66;
    const uint8_t a = in.Byte();
    e.Ah = a >> 4;
    e.Al = a & 15;
  }
  pixels.resize(static_cast<size_t>(s.width) * s.height * kChannels[s.pick]);
  // Once the input is used up, a repeating pattern fills the remaining samples.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = in.n ? in.Byte() : static_cast<uint8_t>(i * 37);
  rows.resize(s.height);
  // Taken after the resize, which may move the samples.
  for (uint32_t y = 0; y < s.height; ++y) rows[y] = &pixels[static_cast<size_t>(y) * s.width * kChannels[s.pick]];
}

// Only statics live across the jump.
void Run() {
  buffer = nullptr;
  size = 0;
  c.error_handler = corvel_support::InstallFatalTrap(&trap, corvel_support::TrapEmit::kDrop);
  // Set before creation so that an error there lands here too. Locals changed after setjmp would
  // be indeterminate on return.
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return;
  }
  jpeg_create_compress(&c);
  c.width = s.width;
  c.height = s.height;
  c.input_channels = kChannels[s.pick];
  c.input_space = kSpaces[s.pick];
  jpeg_set_defaults(&c);
  if (s.coded_pick < 6) jpeg_set_colorspace(&c, kSpaces[s.coded_pick]);
  jpeg_set_quality(&c, s.quality, s.flags & 1);
  if (s.sampling[3] & 0x80) c.quant_tables[0]->steps[s.sampling[2] % 64] = 0;  // written by hand
  if (s.flags & 2) c.optimize_tables = 1;
  if (s.flags & 4) jpeg_simple_progression(&c);
  if (s.flags & 8) c.dct_size = s.dct_size;
  if (s.flags & 16) {
    c.scale_numerator = 1 + (s.scale & 15);
    c.scale_denominator = 1 + (s.scale >> 4);
  }
  // Bits 5 to 7 give the kind and bit 7 is used again below: flags 0x80 gives kind 4 % 3 = 1 with
  // scaled chroma on.
  c.dct_kind = (s.flags >> 5) % 3;
  c.dct_scaled_chroma = (s.flags >> 7) & 1;
  // Follows the colour space calls, which lay out the components. Byte 0x85 gives factors 2 by 2,
  // and as the first byte its top bit also turns smoothing on.
  for (int i = 0; i < c.component_count && i < 4; ++i) {
    c.components[i].h_factor = 1 + s.sampling[i] % 4;
    c.components[i].v_factor = 1 + (s.sampling[i] >> 2) % 4;
  }
  if (s.sampling[0] & 0x80) c.smoothing = s.sampling[1] % 101;
  if (s.restart & 0x80) {
    c.restart_rows = s.restart & 3;
  } else {
    c.restart_mcus = s.restart & 7;
  }
  if (s.restart & 0x40) {
    // Arithmetic coding, with conditioning of its own for table 0.
    c.arithmetic = 1;
    // Restart byte 0x78 gives low 3 and high 3 + 7 = 10. The split below can be 0 or above 63,
    // outside the range T.81 allows.
    c.arith_dc_low[0] = (s.restart >> 3) & 3;
    c.arith_dc_high[0] = c.arith_dc_low[0] + ((s.restart >> 5) & 1) * 7;
    c.arith_ac_split[0] = static_cast<uint8_t>(s.quality);
  }
  if (s.scans) {
    // Replaces a script set by jpeg_simple_progression above; with no scans parsed, that one
    // stays.
    c.scan_script = script;
    c.scan_count = s.scans;
  }
  jpeg_mem_dest(&c, &buffer, &size);
  jpeg_start_compress(&c, 1);
  while (c.next_row < c.height) jpeg_write_scanlines(&c, rows.data() + c.next_row, c.height - c.next_row);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(buffer);
}

}  // namespace

// The entry point libFuzzer (or the replay driver) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
  Parse(data, n);
  Run();
  return 0;
}
