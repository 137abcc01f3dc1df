#!/usr/bin/env bash
# compare_audio.sh [BUILD_DIR]: decode-only speed of layer II stereo at
# 224 kbit/s, 44.1 and 48 kHz, as a multiple of real time: our decoder (the
# audio benchmark) beside ffmpeg's mp2 decoder on a stream made the same way
# (single thread, best of five, timed by its -benchmark).
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/movara/movara_audio_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target movara_audio_bench)"; exit 1; }
work=$(mktemp -d -t movara-compare-audio.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$here/movara/bench/reference_speed.sh"
seconds=200
printf "%-8s %12s %12s %8s\n" rate ours_x ffmpeg_x ratio
for rate in 44100 48000; do
  stream=$work/$rate.mp2
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "anoisesrc=c=pink:r=$rate:d=$seconds:a=0.2" -filter_complex amerge=inputs=2 -ac 2 \
    -c:a mp2 -b:a 224k -f mp2 "$stream"
  ours=$("$bench" --benchmark_filter="BM_DecodeLayerII/$rate/-1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_DecodeLayerII/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.e+]+$/) v = $i} END {print v}')
  best=$(reference_best $seconds "$stream")
  ratio=$(awk -v a="$ours" -v b="$best" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
  printf "%-8s %12.0f %12.0f %8s\n" "$rate" "$ours" "$best" "$ratio"
done
