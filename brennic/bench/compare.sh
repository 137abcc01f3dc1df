#!/usr/bin/env bash
# compare.sh [BUILD_DIR]: reads one 12-megapixel uncompressed RGB TIFF with
# this library (brennic_io_bench) and with ffmpeg's own TIFF decoder
# (ffmpeg -threads 1 -benchmark), and prints both rates and their ratio.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/brennic/brennic_io_bench
if [ ! -x "$bench" ]; then
  echo "compare.sh: $bench is not built (configure with Google Benchmark installed)" >&2
  exit 1
fi
if ! command -v ffmpeg > /dev/null; then
  echo "compare.sh: ffmpeg is not installed" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/rgb_4000x3000.tif
ffmpeg -v error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -pix_fmt rgb24 -c:v tiff -compression_algo raw "$file"
bytes=$((4000 * 3000 * 3))

ours=$(BRENNIC_BENCH_FILE=$file "$bench" --benchmark_filter='^BM_ReadGivenFile$' --benchmark_min_time=1 \
         --benchmark_format=csv 2> /dev/null | awk -F, '/BM_ReadGivenFile/ {print $6}')
# Best of several runs: the whole process, decoding one frame into a null sink.
best=""
for _ in 1 2 3 4 5 6 7 8; do
  rtime=$(ffmpeg -hide_banner -nostats -threads 1 -benchmark -i "$file" -f null - 2>&1 |
            sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -1)
  if [ -z "$best" ] || awk -v a="$rtime" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$rtime; fi
done
awk -v ours="$ours" -v rtime="$best" -v bytes="$bytes" 'BEGIN {
  theirs = bytes / rtime
  printf "brennic: %.1f MB/s\n", ours / 1e6
  printf "ffmpeg:  %.1f MB/s (rtime %.4f s)\n", theirs / 1e6, rtime
  printf "ratio brennic/ffmpeg: %.2f\n", ours / theirs
}'
