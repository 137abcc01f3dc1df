#!/usr/bin/env bash
# demo.sh [OUT_DIR]: builds the libraries and runs the demonstration of each,
# writing what it makes below OUT_DIR (a new temporary folder by default).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$(mktemp -d -t media-demo.XXXXXX)}
mkdir -p "$out"
bash "$here/scripts/build.sh" "$here/build"
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy} SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
for lib in corvel brennic movara; do
  echo "== $lib"
  mkdir -p "$out/$lib"
  "$here/build/$lib/$lib-demo" "$out/$lib"
done
echo "demo output is in $out"
