// Creation of the decompression object.
#include "core/common.h"
#include "core/objects.h"
#include "decoder/decoder_modules.h"

using namespace corvel::detail;

extern "C" void jpeg_CreateDecompress(decompress_object* o, int version, size_t size) {
  CreateCommon(Common(o), sizeof(decompress_object), version, size, true);
  o->source = nullptr;
  for (int i = 0; i < 4; ++i) {
    o->quant_tables[i] = nullptr;
    o->dc_tables[i] = nullptr;
    o->ac_tables[i] = nullptr;
  }
  o->saved_markers = nullptr;
  o->gamma = 1.0;
  o->state = DECODER_START;
}
