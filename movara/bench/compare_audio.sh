#!/usr/bin/env bash
# compare_audio.sh [BUILD_DIR]: layer II stereo at 224 kbit/s, 44.1 and 48
# kHz, as a multiple of real time, all on the same stream and from the same
# run: our whole path through the interface (decode thread, ring, caller's
# MOVARA_playAudio), our decoder alone, mpg123 (-q -s to /dev/null) and
# ffmpeg's mp2 decoder (-threads 1, decode only), with the ratios of the
# interface to the others. Every program runs pinned to one core (CORE, by
# default the last one), the four taking turns, one decode of the whole
# stream each per round, and each keeps its best of ROUNDS rounds (9): the
# machine may be busy. Wall time throughout, so that
# the hand-overs between our two threads count; mpg123's figure includes its
# start-up, ffmpeg's is its own timing of the decode (-benchmark rtime).
# Then layer III decode-only speed (see below) beside ffmpeg and mpg123.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/movara/movara_audio_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target movara_audio_bench)"; exit 1; }
for tool in ffmpeg mpg123 taskset; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d -t movara-compare-audio.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$here/movara/bench/reference_speed.sh"
seconds=300
rounds=${ROUNDS:-9}
core=${CORE:-$(($(nproc) - 1))}
pin() { taskset -c "$core" "$@"; }
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > a) ? b : a}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
# ours NAME: the realtime_x counter of one benchmark on the stream, over one
# iteration (one decode of the stream, as for the other programs).
ours() {
  MOVARA_AUDIO_BENCH_STREAM=$stream pin "$bench" --benchmark_filter="$1" --benchmark_min_time=1e-9 \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ {v = $NF} END {print v + 0}'  # the counter is the last column
}
wall() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  awk -v s=$seconds -v ns=$((t1 - t0)) 'BEGIN {print (ns > 0) ? s / (ns / 1e9) : 0}'
}
ffmpeg_x() {
  local rtime
  rtime=$(pin ffmpeg -hide_banner -nostats -threads 1 -benchmark -i "$stream" -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  awk -v s=$seconds -v t="${rtime:-0}" 'BEGIN {print (t > 0) ? s / t : 0}'
}
printf "core %s, %s s of sound, best of %s\n" "$core" "$seconds" "$rounds"
printf "%-6s %10s %10s %10s %10s %12s %12s %12s\n" rate api_x decoder_x mpg123_x ffmpeg_x api/decoder api/mpg123 api/ffmpeg
for rate in 44100 48000; do
  stream=$work/$rate.mp2
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "anoisesrc=c=pink:r=$rate:d=$seconds:a=0.2" -filter_complex amerge=inputs=2 -ac 2 \
    -c:a mp2 -b:a 224k -f mp2 "$stream"
  api=0 dec=0 mpg=0 ff=0
  for round in $(seq "$rounds"); do
    api=$(max "$api" "$(ours "BM_PlayAudio/$rate/16384/")")
    dec=$(max "$dec" "$(ours "BM_DecodeLayerII/$rate/-1/")")
    mpg=$(max "$mpg" "$(wall pin mpg123 -q -s "$stream")")
    ff=$(max "$ff" "$(ffmpeg_x)")
  done
  printf "%-6s %10.0f %10.0f %10.0f %10.0f %12s %12s %12s\n" "$rate" "$api" "$dec" "$mpg" "$ff" \
    "$(ratio "$api" "$dec")" "$(ratio "$api" "$mpg")" "$(ratio "$api" "$ff")"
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
