#!/usr/bin/env bash
# compare_encode.sh BUILD_DIR [WIDTHxHEIGHT] [FRAMES]: single-thread encoding
# speed of corvel-compress (from RGB) against ffmpeg's mjpeg encoder (from
# planar YUV of the same picture), baseline 4:2:0 and 4:4:4, with the size
# and PSNR of each result so that the qualities can be compared.
# The encoding half of compare.sh; it may also run alone.
set -eu
build=${1:?usage: compare_encode.sh BUILD_DIR [WxH] [FRAMES]}
size=${2:-1920x1080}
frames=${3:-30}
tool=$build/corvel/corvel-compress
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
w=${size%x*}
h=${size#*x}

# One test picture, as RGB for us and as full-range planar YUV for ffmpeg.
# testsrc2 with mild noise stands in for a photograph (texture everywhere).
ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=1" -vf "noise=alls=6" -frames:v 1 -pix_fmt rgb24 "$work/in.ppm"
ffmpeg -v error -y -i "$work/in.ppm" -f rawvideo -pix_fmt rgb24 "$work/in.rgb"

psnr() {  # decoded JPEG against the RGB source
  ffmpeg -v error -y -i "$1" -f rawvideo -pix_fmt rgb24 "$work/dec.rgb"
  python3 - "$work/in.rgb" "$work/dec.rgb" <<'PY'
import math, sys
a = open(sys.argv[1], 'rb').read(); b = open(sys.argv[2], 'rb').read()
se = sum((x - y) * (x - y) for x, y in zip(a, b))
print("%.2f" % (10 * math.log10(255 * 255 / (se / len(a)))) if se else "inf")
PY
}

printf "%-8s %-26s %10s %10s %8s\n" sampling encoder "MP/s" bytes "PSNR dB"
for sampling in 420 444; do
  if [ $sampling = 420 ]; then ours_sample=2x2,1x1,1x1; fmt=yuvj420p; else ours_sample=1x1,1x1,1x1; fmt=yuvj444p; fi
  ffmpeg -v error -y -i "$work/in.ppm" -f rawvideo -pix_fmt $fmt "$work/in.yuv"
  # ffmpeg: the same frame encoded 5 and 5 + FRAMES times, one thread; the
  # difference of the two wall times leaves out start-up and input set-up.
  ff_run() {
    local n=$1 start end
    start=$(date +%s.%N)
    ffmpeg -v error -threads 1 -stream_loop $((n - 1)) -f rawvideo -pix_fmt $fmt -s "$size" -i "$work/in.yuv" \
      -c:v mjpeg -q:v 2 -threads 1 -f image2 -update 1 -y "$work/ff.jpg"
    end=$(date +%s.%N)
    python3 -c "print($end - $start)"
  }
  # Best of ROUNDS runs of each: on a shared machine one slow run of the
  # short encode could otherwise make the difference small or negative.
  t_short=inf
  t_long=inf
  for _ in $(seq "${ROUNDS:-3}"); do
    t_short=$(python3 -c "print(min(float('$t_short'), $(ff_run 5)))")
    t_long=$(python3 -c "print(min(float('$t_long'), $(ff_run $((5 + frames)))))")
  done
  ff_rate=$(python3 -c "
d = $t_long - $t_short
print('%.1f' % ($w * $h * $frames / 1e6 / d) if d > 0 else 'noisy')")
  printf "%-8s %-26s %10s %10s %8s\n" $sampling "ffmpeg mjpeg -q:v 2" "$ff_rate" "$(stat -c %s "$work/ff.jpg")" \
    "$(psnr "$work/ff.jpg")"
  for q in 90 92 93 94 95; do
    rate=$("$tool" --quality $q --sample $ours_sample --repeat "$frames" "$work/in.ppm" "$work/ours.jpg" 2>&1 |
      sed -n 's/.*: \([0-9.]*\) MP\/s.*/\1/p')
    printf "%-8s %-26s %10s %10s %8s\n" $sampling "corvel --quality $q" "$rate" "$(stat -c %s "$work/ours.jpg")" \
      "$(psnr "$work/ours.jpg")"
  done
done
