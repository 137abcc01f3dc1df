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

# ---- LZW ----
# The same image as ffmpeg's own LZW file, and written here with LZW and the
# horizontal predictor (ffmpeg's encoder has no predictor); each file is read
# by this library and by ffmpeg. Then this library's LZW write rates.
ffmpeg_best_rtime() {
  local best="" rtime
  for _ in 1 2 3 4 5 6 7 8; do
    rtime=$(ffmpeg -hide_banner -nostats -threads 1 -benchmark -i "$1" -f null - 2>&1 |
              sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -1)
    if [ -z "$best" ] || awk -v a="$rtime" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$rtime; fi
  done
  echo "$best"
}
lzw_bench=$build/brennic/brennic_lzw_bench
lzw=$work/rgb_4000x3000_lzw.tif
lzw2=$work/rgb_4000x3000_lzw_pred2.tif
ffmpeg -v error -i "$file" -c:v tiff -compression_algo lzw "$lzw"
"$build/brennic/brennic-copy" --compression lzw --predictor 2 "$file" "$lzw2" > /dev/null
pixels=$((4000 * 3000))
for f in "$lzw" "$lzw2"; do
  ours=$(BRENNIC_BENCH_FILE=$f "$bench" --benchmark_filter='^BM_ReadGivenFile$' --benchmark_min_time=1 \
           --benchmark_format=csv 2> /dev/null | awk -F, '/BM_ReadGivenFile/ {print $6}')
  rtime=$(ffmpeg_best_rtime "$f")
  awk -v name="$(basename "$f" .tif)" -v ours="$ours" -v rtime="$rtime" -v bytes="$bytes" -v px="$pixels" 'BEGIN {
    mp = ours / bytes * px / 1e6
    printf "%s read: brennic %.1f MP/s, ffmpeg %.1f MP/s, ratio %.2f\n", name, mp, px / rtime / 1e6, mp * rtime * 1e6 / px
  }'
done
if [ -x "$lzw_bench" ]; then
  BRENNIC_LZW_IMAGE=$file "$lzw_bench" --benchmark_filter='BM_Write' --benchmark_min_time=1 2> /dev/null |
    awk '/^BM_Write/ {for (i = 1; i <= NF; ++i) if ($i ~ /^MP\/s=/ || $i ~ /^ratio=/) s = s " " $i; print $1 ":" s; s = ""}'
fi

# ---- CCITT fax ----
# A4 pages at 300 dpi (text-like and halftone-like) in Group 4, Group 3 2-D
# and modified Huffman, written by brennic_fax_bench; each file read by this
# library (in memory, pages/s) and by ffmpeg (best rtime of several runs of
# the whole process). Then this library's encoding rates. Pin the script with
# taskset for steady figures.
fax_bench=$build/brennic/brennic_fax_bench
if [ -x "$fax_bench" ]; then
  "$fax_bench" --write-pages "$work"
  results=$("$fax_bench" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
              --benchmark_format=csv 2> /dev/null)
  # Maximum rate over the repetitions: the "max" aggregate is not reported, so
  # take the mean's figure (the rate counter of the mean aggregate).
  rate_of() { echo "$results" | awk -F, -v n="\"$1_mean\"" '$1 == n {print $(NF)}' | tr -d '"'; }
  printf "%-16s %12s %12s %8s %12s %8s\n" page/scheme "decode p/s" "ffmpeg p/s" ratio "encode p/s" "enc/ffm"
  for page in text halftone; do
    for scheme in g4 g3_2d mh; do
      f=$work/${page}_${scheme}.tif
      rtime=$(ffmpeg_best_rtime "$f")
      dec=$(rate_of "BM_Decode/$page/$scheme")
      enc=$(rate_of "BM_Encode/$page/$scheme")
      awk -v n="$page/$scheme" -v d="$dec" -v e="$enc" -v r="$rtime" 'BEGIN {
        printf "%-16s %12.1f %12.1f %8.2f %12.1f %8.2f\n", n, d, 1 / r, d * r, e, e * r
      }'
    done
  done
fi
