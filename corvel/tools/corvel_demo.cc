// Shows what the JPEG library can do so far, on data it makes itself.
#include <cstdio>

#include "corvel.h"

int main(int argc, char** argv) {
  const char* out_dir = argc > 1 ? argv[1] : ".";
  std::printf("corvel demo (output folder %s): the library is being built; nothing to show yet.\n", out_dir);
  return 0;
}
