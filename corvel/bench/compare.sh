#!/usr/bin/env bash
# compare.sh [build-dir]: times corvel's decoder and ffmpeg's own mjpeg
# decoder (one thread) on the same files, made here with ffmpeg, and prints
# megapixels per second and their ratio. corvel decodes to interleaved RGB
# (grey for grey files); ffmpeg to its native planar output. The 1/8 scaled
# decode is compared with ffmpeg's -lowres 3.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/corvel/corvel_decode_bench
[ -x "$bench" ] || { echo "compare.sh: $bench not built (BUILD_BENCHMARKS on?)" >&2; exit 1; }
dir=$(mktemp -d /tmp/corvel_compare_XXXXXX)
trap 'rm -rf "$dir"' EXIT

for size in 2mp:1920x1080 12mp:4000x3000; do
  for fmt in 420:yuvj420p 422:yuvj422p 444:yuvj444p grey:gray; do
    ffmpeg -loglevel error -f lavfi -i "testsrc2=s=${size#*:}" -vf noise=alls=12:allf=u -frames:v 1 \
      -pix_fmt "${fmt#*:}" -q:v 2 -y "$dir/${size%%:*}_${fmt%%:*}.jpg"
  done
done
# Progressive twins of the 4:2:0 and 4:4:4 files, from the library's encoder.
CORVEL_BENCH_DIR=$dir "$bench" --make_images_only

CORVEL_BENCH_DIR=$dir "$bench" --benchmark_format=csv --benchmark_min_time=0.5 \
  --benchmark_filter='^decode(_scale1_8)?/' 2>/dev/null > "$dir/corvel.csv"
CORVEL_BENCH_DIR=$dir "$bench" --peak_memory_only 2>/dev/null || true

# Seconds per decoded frame: the difference of two runs removes start-up.
ffmpeg_time() {  # file extra-args...
  local f=$1; shift
  local t1 t2
  t1=$(ffmpeg -hide_banner -threads 1 -benchmark "$@" -loop 1 -i "$f" -frames:v 10 -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  t2=$(ffmpeg -hide_banner -threads 1 -benchmark "$@" -loop 1 -i "$f" -frames:v 110 -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  python3 -c "print(($t2 - $t1) / 100)"
}

printf '%-26s %12s %12s %8s\n' file corvel_MP/s ffmpeg_MP/s ratio
for f in "$dir"/*.jpg; do
  name=$(basename "$f" .jpg)
  dims=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$f")
  mp=$(python3 -c "w,h='$dims'.split(','); print(int(w)*int(h)/1e6)")
  for mode in full lowres; do
    if [ $mode = full ]; then key="decode/$name"; extra=(); label=$name
    else key="decode_scale1_8/$name"; extra=(-lowres 3); label="$name 1/8"; fi
    ours=$(python3 - "$dir/corvel.csv" "$key" <<'PY'
import csv, sys
rows = list(csv.reader(l for l in open(sys.argv[1]) if l.startswith('"') or l.startswith('name')))
head = rows[0]
for r in rows[1:]:
    if r[0] == sys.argv[2]:
        print(r[head.index('MP/s')]); break
else:
    print('nan')
PY
)
    t=$(ffmpeg_time "$f" "${extra[@]}")
    theirs=$(python3 -c "print($mp / $t if $t > 0 else float('nan'))")
    printf '%-26s %12.1f %12.1f %8.2f\n' "$label" "$ours" "$theirs" "$(python3 -c "print($ours / $theirs)")"
  done
done

# Encoding: corvel's encoder against ffmpeg's mjpeg encoder.
echo
bash "$here/corvel/bench/compare_encode.sh" "$build"
