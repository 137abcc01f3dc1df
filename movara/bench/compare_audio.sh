#!/usr/bin/env bash
# compare_audio.sh [BUILD_DIR]: decode-only speed of layer II stereo at
# 224 kbit/s, 44.1 and 48 kHz, as a multiple of real time: our decoder (the
# audio benchmark) beside ffmpeg's mp2 decoder on a stream made the same way
# (single thread, best of five, timed by its -benchmark); then layer III
# (see below) beside ffmpeg and mpg123.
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

# Layer III: 44.1 kHz joint stereo at 128 and 320 kbit/s, 24 kHz joint
# stereo at 64 kbit/s, made with ffmpeg's mp3 encoder like the benchmark's
# own streams; beside ffmpeg's mp3 decoder and mpg123 (-q -s, user time,
# best of five).
mpg123_best() {
  local units=$1 input=$2 best=0 run utime rate
  for run in 1 2 3 4 5; do
    utime=$( { TIMEFORMAT=%U; time mpg123 -q -s "$input" >/dev/null 2>&1; } 2>&1 )
    rate=$(awk -v u="$units" -v t="$utime" 'BEGIN {print (t > 0) ? u / t : 0}')
    best=$(awk -v a="$best" -v b="$rate" 'BEGIN {print (b > a) ? b : a}')
  done
  echo "$best"
}
echo
printf "%-22s %10s %10s %10s %8s\n" stream ours_x ffmpeg_x mpg123_x ratio
kinds=("44100 128k" "44100 320k" "24000 64k")
for k in 0 1 2; do
  set -- ${kinds[$k]}
  rate=$1 kbit=$2
  stream=$work/l3_$k.mp3
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "anoisesrc=c=pink:r=$rate:d=$seconds:a=0.2" -filter_complex amerge=inputs=2 -ac 2 \
    -c:a libmp3lame -joint_stereo 1 -b:a "$kbit" -write_xing 0 -id3v2_version 0 -f mp3 "$stream"
  # Best of five, like the peers.
  ours=$("$bench" --benchmark_filter="BM_DecodeLayerIII/$k/-1\$" --benchmark_repetitions=5 --benchmark_format=csv \
    2>/dev/null | awk -F, '/BM_DecodeLayerIII/ && !/_(mean|median|stddev|cv)"/ {
      v = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.e+]+$/) v = $i; if (v > best) best = v} END {print best}')
  ff=$(reference_best $seconds "$stream")
  mp=$(mpg123_best $seconds "$stream")
  peer=$(awk -v a="$ff" -v b="$mp" 'BEGIN {print (a > b) ? a : b}')
  ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
  printf "%-22s %10.0f %10.0f %10.0f %8s\n" "$rate Hz $kbit joint" "$ours" "$ff" "$mp" "$ratio"
done
