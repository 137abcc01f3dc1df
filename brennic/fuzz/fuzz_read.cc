// Fuzz target of the directory reader and the data readers: every directory,
// field, SubIFD and EXIF directory, and data by strip, tile and scanline (see
// tests/fuzz_harness.h for the options byte).
#include "tests/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIFFSetErrorHandler(brennic_harness::Quiet);
  TIFFSetWarningHandler(brennic_harness::Quiet);
  brennic_harness::ReadAll(data, size);
  return 0;
}
