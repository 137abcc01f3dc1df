#!/usr/bin/env bash
# build.sh [BUILD_DIR] [cmake options...]: configures and builds everything.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}
shift || true
bash "$here/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
