// Shows what the MPEG-1 player library can do so far, on data it ships.
#include <cstdio>

#include "movara.h"

int main(int argc, char** argv) {
  const char* out_dir = argc > 1 ? argv[1] : ".";
  std::printf("movara demo (output folder %s): the library is being built; nothing to show yet.\n", out_dir);
  return 0;
}
