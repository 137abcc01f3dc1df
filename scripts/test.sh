#!/usr/bin/env bash
# test.sh: builds everything and runs every test. SANITIZE=1 builds with the
# address and undefined-behaviour sanitizers in a folder of its own.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
opts=(-DWERROR=ON)
dir=$here/build
if [ "${SANITIZE:-0}" = 1 ]; then
  opts+=(-DSANITIZE=ON)
  dir=$here/build-asan
fi
bash "$here/scripts/build.sh" "$dir" "${opts[@]}"
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
jobs=$(nproc 2>/dev/null || echo 2)
cd "$dir"
ctest --output-on-failure -j "$jobs" "$@"
