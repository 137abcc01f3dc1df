// Shows what the TIFF library can do so far, on data it makes itself.
#include <cstdio>

#include "brennic.h"

int main(int argc, char** argv) {
  const char* out_dir = argc > 1 ? argv[1] : ".";
  std::printf("brennic demo (output folder %s): the library is being built; nothing to show yet.\n", out_dir);
  return 0;
}
