// Fuzz target that decodes every strip and tile (every codec, above all LZW
// with its predictors), resuming and restarting strips (see
// tests/fuzz_harness.h for the options byte).
#include "tests/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIFFSetErrorHandler(brennic_harness::Quiet);
  TIFFSetWarningHandler(brennic_harness::Quiet);
  brennic_harness::DecodeAll(data, size);
  return 0;
}
