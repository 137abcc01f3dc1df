// Fuzz target of the directory writer: whatever the reader makes of the
// input (custom and anonymous tags of any type, odd counts, SubIFDs) is
// rewritten, unlinked and read back (see tests/fuzz_harness.h).
#include "tests/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIFFSetErrorHandler(brennic_harness::Quiet);
  TIFFSetWarningHandler(brennic_harness::Quiet);
  brennic_harness::RewriteAll(data, size);
  return 0;
}
