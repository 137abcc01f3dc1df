#!/usr/bin/env bash
# compare.sh [build-dir]: times corvel's decoder and ffmpeg's own mjpeg
# decoder (one thread) on the same files, made here with ffmpeg, and prints
# megapixels per second and their ratio. corvel decodes to interleaved RGB
# (grey for grey files); ffmpeg to its native planar output. The 1/8 scaled
# decode is compared with ffmpeg's -lowres 3.
# First come the progressive 1080p 4:2:0 rows: the library's own memory
# budget (temporary file) and a budget that avoids the file, beside ffmpeg.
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

CORVEL_BENCH_DIR=$dir "$bench" --peak_memory_only 2>/dev/null || true

# A shared machine's speed drifts by tens of percent from minute to minute:
# both decoders run on one core (when taskset is there), one file after the
# other, ROUNDS times, and each keeps its best time.
rounds=${ROUNDS:-3}
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "${COMPARE_CPU:-1}"); fi

ours_ms() {  # benchmark-name
  CORVEL_BENCH_DIR=$dir "${pin[@]}" "$bench" --benchmark_format=csv --benchmark_min_time=0.2 \
    --benchmark_repetitions=3 --benchmark_filter="^$1\$" 2>/dev/null | python3 -c '
import csv, sys
rows = [r for r in csv.reader(l for l in sys.stdin if l.startswith("\"") or l.startswith("name"))]
head = rows[0]
times = [float(r[head.index("real_time")]) for r in rows[1:] if not r[0].endswith(("_mean", "_median", "_stddev", "_cv"))]
print(min(times) if times else "nan")'
}

# Milliseconds per decoded frame: the difference of two runs removes start-up.
ffmpeg_ms() {  # file extra-args...
  local f=$1; shift
  local t1 t2
  t1=$("${pin[@]}" ffmpeg -hide_banner -threads 1 -benchmark "$@" -loop 1 -i "$f" -frames:v 5 -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  t2=$("${pin[@]}" ffmpeg -hide_banner -threads 1 -benchmark "$@" -loop 1 -i "$f" -frames:v 35 -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  python3 -c "print(($t2 - $t1) / 30 * 1000)"
}

# The progressive 1080p 4:2:0 file to RGB, as a caller that leaves the
# library's memory budget alone decodes it (its coefficients go through a
# temporary file) and with a budget that keeps them in memory (what the
# tools and the other rows here use), each beside ffmpeg timed in the same
# rounds.
prog=$dir/2mp_420_prog.jpg
if [ -f "$prog" ]; then
  mp=$(python3 -c "print(1920*1080/1e6)")
  best_lib=inf; best_mem=inf; best_theirs=inf
  for _ in $(seq "$rounds"); do
    best_lib=$(python3 -c "print(min(float('$best_lib'), float('$(ours_ms decode_library_budget/2mp_420_prog)')))")
    best_mem=$(python3 -c "print(min(float('$best_mem'), float('$(ours_ms decode/2mp_420_prog)')))")
    best_theirs=$(python3 -c "print(min(float('$best_theirs'), float('$(ffmpeg_ms "$prog")')))")
  done
  printf '%-58s %12s %12s %8s\n' 'progressive JPEG 1080p 4:2:0 to RGB' corvel_MP/s ffmpeg_MP/s ratio
  python3 -c "
lib, mem, t, mp = $best_lib, $best_mem, $best_theirs, $mp
print('%-58s %12.1f %12.1f %8.2f' % ('default settings (library budget, temporary file)', mp / lib * 1e3, mp / t * 1e3, t / lib))
print('%-58s %12.1f %12.1f %8.2f' % ('with a budget that avoids the temporary file', mp / mem * 1e3, mp / t * 1e3, t / mem))"
  echo
fi

printf '%-26s %12s %12s %8s\n' file corvel_MP/s ffmpeg_MP/s ratio
for f in "$dir"/*.jpg; do
  name=$(basename "$f" .jpg)
  # No peer here decodes arithmetic-coded files: decode_bench times them
  # beside their Huffman-coded twins.
  case $name in *_arith) continue ;; esac
  dims=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$f")
  mp=$(python3 -c "w,h='$dims'.split(','); print(int(w)*int(h)/1e6)")
  for mode in full lowres; do
    if [ $mode = full ]; then key="decode/$name"; extra=(); label=$name
    else key="decode_scale1_8/$name"; extra=(-lowres 3); label="$name 1/8"; fi
    best_ours=inf; best_theirs=inf
    for _ in $(seq "$rounds"); do
      best_ours=$(python3 -c "print(min(float('$best_ours'), float('$(ours_ms "$key")')))")
      best_theirs=$(python3 -c "print(min(float('$best_theirs'), float('$(ffmpeg_ms "$f" "${extra[@]}")')))")
    done
    python3 -c "
o, t, mp = $best_ours, $best_theirs, $mp
print('%-26s %12.1f %12.1f %8.2f' % ('$label', mp / o * 1e3, mp / t * 1e3, t / o))"
  done
done

# Encoding: corvel's encoder against ffmpeg's mjpeg encoder.
echo
bash "$here/corvel/bench/compare_encode.sh" "$build"
