#!/usr/bin/env bash
# compare.sh [BUILD_DIR]: reads one 12-megapixel uncompressed RGB TIFF with
# this library (brennic_io_bench) and with ffmpeg's own TIFF decoder
# (ffmpeg -threads 1 -benchmark), and prints both rates and their ratio; then
# the same for LZW and PackBits files of that image, and the write rates.
# BENCH_CPU=N pins the PackBits runs to CPU N (default 2).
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

# ---- RGBA conversion ----
# The 12 MP RGB image uncompressed and with LZW, and a 4:2:0 YCbCr image of
# the same picture (ffmpeg's writer), converted to RGBA by this library
# (brennic_rgba_bench, single thread) and decoded to rgba by ffmpeg; both
# pinned to one processor, runs alternating, best of several.
rgba_bench=$build/brennic/brennic_rgba_bench
if [ -x "$rgba_bench" ]; then
  ycc=$work/ycbcr420_4000x3000.tif
  ffmpeg -v error -i "$file" -pix_fmt yuv420p -c:v tiff -compression_algo raw "$ycc"
  cpu=${BENCH_CPU:-2}
  for f in "$file" "$lzw" "$ycc"; do
    ours_best=0 theirs_best=""
    for _ in 1 2 3 4 5; do
      mp=$(BRENNIC_BENCH_FILE=$f taskset -c "$cpu" "$rgba_bench" --benchmark_min_time=0.5 --benchmark_format=csv 2> /dev/null |
             awk -F, '/BM_RGBAGivenFile/ {print $NF}' | tr -d '"')
      # The MP/s counter is the last column.
      awk -v a="$mp" -v b="$ours_best" 'BEGIN {exit !(a > b)}' && ours_best=$mp
      rtime=$(taskset -c "$cpu" ffmpeg -hide_banner -nostats -threads 1 -benchmark -i "$f" -pix_fmt rgba -f null - 2>&1 |
                sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -1)
      if [ -z "$theirs_best" ] || awk -v a="$rtime" -v b="$theirs_best" 'BEGIN {exit !(a < b)}'; then theirs_best=$rtime; fi
    done
    awk -v name="$(basename "$f" .tif)" -v ours="$ours_best" -v rtime="$theirs_best" -v px="$pixels" 'BEGIN {
      theirs = px / rtime / 1e6
      printf "%s to RGBA: brennic %.1f MP/s, ffmpeg %.1f MP/s, ratio %.2f\n", name, ours, theirs, ours / theirs
    }'
  done
fi

# ---- PackBits ----
# ffmpeg's own PackBits file of the same image, read by this library and by
# ffmpeg (pinned to one CPU, alternating, best of several each); then this
# library's PackBits read and write rates on that image over memory.
cpu=${BENCH_CPU:-2}
pin() { if command -v taskset > /dev/null; then taskset -c "$cpu" "$@"; else "$@"; fi; }
packbits=$work/rgb_4000x3000_packbits.tif
ffmpeg -v error -i "$file" -c:v tiff -compression_algo packbits "$packbits"
best_ours="" best_theirs=""
for _ in 1 2 3 4 5; do
  ours=$(BRENNIC_BENCH_FILE=$packbits pin "$bench" --benchmark_filter='^BM_ReadGivenFile$' --benchmark_min_time=0.5 \
           --benchmark_format=csv 2> /dev/null | awk -F, '/BM_ReadGivenFile/ {print $6}')
  if [ -z "$best_ours" ] || awk -v a="$ours" -v b="$best_ours" 'BEGIN {exit !(a > b)}'; then best_ours=$ours; fi
  rtime=$(pin ffmpeg -hide_banner -nostats -threads 1 -benchmark -i "$packbits" -f null - 2>&1 |
            sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -1)
  if [ -z "$best_theirs" ] || awk -v a="$rtime" -v b="$best_theirs" 'BEGIN {exit !(a < b)}'; then best_theirs=$rtime; fi
done
awk -v ours="$best_ours" -v rtime="$best_theirs" -v bytes="$bytes" -v px="$pixels" 'BEGIN {
  mp = ours / bytes * px / 1e6
  printf "packbits read (ffmpeg file): brennic %.1f MP/s, ffmpeg %.1f MP/s, ratio %.2f\n", mp, px / rtime / 1e6,
         mp * rtime * 1e6 / px
}'
if [ -x "$lzw_bench" ]; then
  BRENNIC_LZW_IMAGE=$file pin "$lzw_bench" --benchmark_filter='compression:32773' --benchmark_min_time=0.5 \
      --benchmark_repetitions=5 2> /dev/null |
    awk '/^BM_(Read|Write)\/compression:32773/ {
      split($1, n, "/"); for (i = 1; i <= NF; ++i) if ($i ~ /^MP\/s=/) { v = substr($i, 6) + 0; if ($i ~ /k\/s$/) v *= 1000; if (v > best[n[1]]) best[n[1]] = v }
    } END { printf "packbits over memory, best of 5: read %.1f MP/s, write %.1f MP/s\n", best["BM_Read"], best["BM_Write"] }'
fi

# ---- CCITT fax ----
# A4 pages at 300 dpi (text-like and halftone-like) in Group 4, Group 3 2-D
# and modified Huffman, written by brennic_fax_bench; each file read by this
# library (in memory) and by ffmpeg, which decodes it ten times in one process
# (-stream_loop 9) so that its start-up does not count much. Both rates are
# per CPU second of one thread (ffmpeg: its user time), best of several runs.
# Then this library's encoding rates beside ffmpeg's decoding rate. Pin the
# script with taskset.
ffmpeg_best_utime_per_page() {
  local best="" utime
  for _ in 1 2 3 4 5 6; do
    utime=$(ffmpeg -hide_banner -nostats -threads 1 -benchmark -stream_loop 9 -i "$1" -f null - 2>&1 |
              sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' | tail -1)
    if [ -z "$best" ] || awk -v a="$utime" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$utime; fi
  done
  awk -v t="$best" 'BEGIN {print t / 10}'
}
fax_bench=$build/brennic/brennic_fax_bench
if [ -x "$fax_bench" ]; then
  "$fax_bench" --write-pages "$work"
  results=$("$fax_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_format=csv 2> /dev/null)
  # The best of the repetitions: the largest pages/s of the rows of that name.
  rate_of() {
    echo "$results" | awk -F, -v n="\"$1\"" '$1 == n {gsub(/"/, "", $NF); if ($NF + 0 > best) best = $NF + 0} END {print best}'
  }
  printf "%-16s %12s %12s %8s %12s %8s\n" page/scheme "decode p/s" "ffmpeg p/s" ratio "encode p/s" "enc/ffm"
  for page in text halftone; do
    for scheme in g4 g3_2d mh; do
      f=$work/${page}_${scheme}.tif
      t=$(ffmpeg_best_utime_per_page "$f")
      dec=$(rate_of "BM_Decode/$page/$scheme")
      enc=$(rate_of "BM_Encode/$page/$scheme")
      awk -v n="$page/$scheme" -v d="$dec" -v e="$enc" -v t="$t" 'BEGIN {
        printf "%-16s %12.1f %12.1f %8.2f %12.1f %8.2f\n", n, d, 1 / t, d * t, e, e * t
      }'
    done
  done
fi
