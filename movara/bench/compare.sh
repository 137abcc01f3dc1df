#!/usr/bin/env bash
# compare.sh [BUILD_DIR]: decodes the benchmark streams with our decoder and
# with ffmpeg's (single thread, decode only, no audio) and prints frames per
# second of both and their ratio.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/movara/movara_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target movara_bench)"; exit 1; }
work=$(mktemp -d -t movara-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$here/movara/bench/reference_speed.sh"
frames=240
printf "%-10s %12s %12s %8s\n" size ours_fps ffmpeg_fps ratio
for size in 352x240 720x480 1280x720; do
  w=${size%x*} h=${size#*x}
  stream=$work/$size.m1v
  ffmpeg -v error -y -f lavfi -i testsrc2=size=$size:rate=30 -frames:v $frames \
    -c:v mpeg1video -q:v 4 -bf 2 -g 12 -f mpeg1video "$stream"
  # The best of five runs on each side: the machine may be busy.
  ours=$("$bench" --benchmark_filter="BM_Decode/w:$w/h:$h/simd:1\$" --benchmark_repetitions=5 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_Decode[^_]*",/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.e+]+$/) v = $i; if (v > best) best = v}
      END {print best + 0}')
  best=$(reference_best $frames "$stream" -an)
  ratio=$(awk -v a="$ours" -v b="$best" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
  printf "%-10s %12.0f %12.0f %8s\n" "$size" "$ours" "$best" "$ratio"
done
