#!/usr/bin/env bash
# compare.sh [BUILD_DIR] [RUNS]: MPEG-1 video through the public interface
# against ffmpeg's own decoder (one thread), on the same streams made here
# with ffmpeg (I, P and B pictures at 352x240, 720x480 and 1280x720):
#   small  frames stepped with MOVARA_renderFrame onto a 16x16 display
#          region (decoding, next to nothing shown), against ffmpeg decoding;
#   full   the whole picture shown on a 32-bit software screen, against
#          ffmpeg decoding and converting to bgra.
# Both run pinned to one core each, alternately, best of RUNS (default 5):
# the machine may be busy. Prints frames per second of both and the ratio.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
runs=${2:-5}
bench=$build/movara/movara_bench
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target movara_bench)"; exit 1; }
work=$(mktemp -d -t movara-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
frames=240
# Ours on one core, ffmpeg on another (CORES="ours peer", default "2 3").
read -r core_ours core_peer <<<"${CORES:-2 3}"

ours_fps() {  # w h full
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy MOVARA_BENCH_DIR=$work taskset -c "$core_ours" "$bench" \
    --benchmark_filter="BM_Render/w:$1/h:$2/full:$3\$" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_Render/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.e+]+$/) v = $i} END {print v + 0}'
}
peer_fps() {  # stream [output options]
  local stream=$1 utime
  shift
  # The stream five times over: long enough for the millisecond clock.
  utime=$(taskset -c "$core_peer" ffmpeg -hide_banner -nostats -threads 1 -benchmark -an -stream_loop 4 \
    -i "$stream" "$@" -f null - 2>&1 | sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p')
  awk -v u="$((frames * 5))" -v t="$utime" 'BEGIN {print (t > 0) ? u / t : 0}'
}
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > a) ? b : a}'; }

printf "%-8s %-10s %12s %12s %8s\n" display size movara_fps ffmpeg_fps ratio
for full in 0 1; do
  for size in 352x240 720x480 1280x720; do
    w=${size%x*} h=${size#*x}
    stream=$work/bench_$size.m1v
    [ -f "$stream" ] || ffmpeg -v error -y -f lavfi -i testsrc2=size=$size:rate=30 -frames:v $frames \
      -c:v mpeg1video -q:v 4 -bf 2 -g 12 -f mpeg1video "$stream"
    ours=0 peer=0
    for run in $(seq "$runs"); do
      ours=$(max "$ours" "$(ours_fps "$w" "$h" "$full")")
      if [ "$full" = 1 ]; then
        peer=$(max "$peer" "$(peer_fps "$stream" -pix_fmt bgra)")
      else
        peer=$(max "$peer" "$(peer_fps "$stream")")
      fi
    done
    ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')
    printf "%-8s %-10s %12.0f %12.0f %8s\n" "$([ "$full" = 1 ] && echo full || echo small)" "$size" "$ours" "$peer" "$ratio"
  done
done
