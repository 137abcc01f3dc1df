#!/usr/bin/env bash
# compare_quantize.sh [build-dir]: times corvel's colour quantizers on a
# photo-like 1920x1080 image (made by corvel_quantize_bench) beside ffmpeg's
# two-pass palette filters (palettegen, then paletteuse with Floyd-Steinberg
# dithering, one thread) on the same decoded image, and prints the PSNR of
# each result against the unquantized decode.
#
# corvel is timed by its benchmark: decode included, and decode excluded (the
# quantized decode less a plain one, timed back to back). ffmpeg reads the
# unquantized decode as a PPM; its quantizing time is the filter run less a
# run that only reads the PPM, so that neither start-up nor the reading
# counts. Both run pinned to one core (when taskset is there), in turn,
# ROUNDS times, each keeping its best.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/corvel/corvel_quantize_bench
tool=$build/corvel/corvel-decompress
[ -x "$bench" ] || { echo "compare_quantize.sh: $bench not built (BUILD_BENCHMARKS on?)" >&2; exit 1; }
[ -x "$tool" ] || { echo "compare_quantize.sh: $tool not built" >&2; exit 1; }
command -v ffmpeg > /dev/null || { echo "compare_quantize.sh: ffmpeg not found" >&2; exit 1; }
dir=$(mktemp -d /tmp/corvel_quantize_XXXXXX)
trap 'rm -rf "$dir"' EXIT

rounds=${ROUNDS:-5}
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "${COMPARE_CPU:-1}"); fi

CORVEL_BENCH_DIR=$dir "$bench" --make_image_only
# A second image: ffmpeg's test pattern with grain, as compare.sh decodes.
ffmpeg -loglevel error -f lavfi -i "testsrc2=s=1920x1080" -vf noise=alls=12:allf=u -frames:v 1 -pix_fmt yuvj420p \
  -q:v 2 -y "$dir/testsrc_2mp.jpg"

compare() {  # jpeg label
jpeg=$1
label=$2
"$tool" "$jpeg" "$dir/plain.ppm"
"$tool" --colors 256 --dither fs "$jpeg" "$dir/two_pass_fs.ppm"
"$tool" --colors 256 --dither none "$jpeg" "$dir/two_pass_none.ppm"
"$tool" --colors 256 --onepass --dither ordered "$jpeg" "$dir/one_pass_ordered.ppm"
graph="split[a][b];[a]palettegen=max_colors=256:reserve_transparent=0[p];[b][p]paletteuse=dither=floyd_steinberg"
ffmpeg -loglevel error -threads 1 -i "$dir/plain.ppm" -filter_complex "$graph" -frames:v 1 -y "$dir/ffmpeg_fs.ppm"

psnr() {  # a.ppm b.ppm
  ffmpeg -hide_banner -i "$1" -i "$2" -lavfi psnr -f null - 2>&1 | sed -n 's/.* average:\([0-9.inf]*\).*/\1/p'
}

# Best time of one corvel benchmark, in milliseconds.
ours_ms() {
  CORVEL_BENCH_IMAGE=$jpeg "${pin[@]}" "$bench" --benchmark_format=csv --benchmark_min_time=0.3 --benchmark_repetitions=3 \
    --benchmark_filter="^$1/manual_time\$" 2>/dev/null | python3 -c '
import csv, sys
rows = [r for r in csv.reader(l for l in sys.stdin if l.startswith("\"") or l.startswith("name"))]
head = rows[0]
times = [float(r[head.index("real_time")]) for r in rows[1:] if not r[0].endswith(("_mean", "_median", "_stddev", "_cv"))]
print(min(times) if times else "nan")'
}

ffmpeg_rtime() {  # extra args...
  "${pin[@]}" ffmpeg -hide_banner -nostdin -threads 1 -benchmark -i "$dir/plain.ppm" "$@" -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
}

ffmpeg_ms() {
  local full base
  full=$(ffmpeg_rtime -filter_complex "$graph")
  base=$(ffmpeg_rtime)
  python3 -c "print(max(($full - $base) * 1000, 0.001))"
}

best() { python3 -c "print(min(float('$1'), float('$2')))"; }

t_fs_in=inf; t_fs_ex=inf; t_none_in=inf; t_none_ex=inf; t_ord_in=inf; t_ord_ex=inf; t_ff=inf
for _ in $(seq "$rounds"); do
  t_fs_in=$(best "$t_fs_in" "$(ours_ms quantize/two_pass_fs256/decode_included)")
  t_fs_ex=$(best "$t_fs_ex" "$(ours_ms quantize/two_pass_fs256/decode_excluded)")
  t_ff=$(best "$t_ff" "$(ffmpeg_ms)")
  t_none_in=$(best "$t_none_in" "$(ours_ms quantize/two_pass_none256/decode_included)")
  t_none_ex=$(best "$t_none_ex" "$(ours_ms quantize/two_pass_none256/decode_excluded)")
  t_ord_in=$(best "$t_ord_in" "$(ours_ms quantize/one_pass_ordered256/decode_included)")
  t_ord_ex=$(best "$t_ord_ex" "$(ours_ms quantize/one_pass_ordered256/decode_excluded)")
done

p_fs=$(psnr "$dir/plain.ppm" "$dir/two_pass_fs.ppm")
p_none=$(psnr "$dir/plain.ppm" "$dir/two_pass_none.ppm")
p_ord=$(psnr "$dir/plain.ppm" "$dir/one_pass_ordered.ppm")
p_ff=$(psnr "$dir/plain.ppm" "$dir/ffmpeg_fs.ppm")
colors=$(python3 -c "
import sys
d = open('$dir/ffmpeg_fs.ppm', 'rb').read()
h = d.split(b'\n', 3)
print(len({d[i:i+3] for i in range(len(d) - int(h[1].split()[0]) * int(h[1].split()[1]) * 3, len(d), 3)}))")

python3 - <<EOF
mp = 1920 * 1080 / 1e6
rows = [
    ("corvel two-pass FS 256, decode included", $t_fs_in, $p_fs),
    ("corvel two-pass FS 256, decode excluded", $t_fs_ex, $p_fs),
    ("ffmpeg palettegen+paletteuse FS 256", $t_ff, $p_ff),
    ("corvel two-pass no dither 256, decode incl.", $t_none_in, $p_none),
    ("corvel two-pass no dither 256, decode excl.", $t_none_ex, $p_none),
    ("corvel one-pass ordered 252, decode included", $t_ord_in, $p_ord),
    ("corvel one-pass ordered 252, decode excluded", $t_ord_ex, $p_ord),
]
print("%-46s %9s %8s %9s" % ("$label, one thread", "ms", "MP/s", "PSNR dB"))
for name, ms, p in rows:
    print("%-46s %9.2f %8.1f %9.2f" % (name, ms, mp / ms * 1e3, p))
print()
print("ffmpeg's palette: $colors colours used")
print("speed ratio (ffmpeg time / corvel time): decode excluded %.2f, decode included %.2f" % ($t_ff / $t_fs_ex, $t_ff / $t_fs_in))
print("PSNR difference (corvel - ffmpeg): %+.2f dB" % ($p_fs - $p_ff))
EOF
echo
}

compare "$dir/photo_2mp.jpg" "photo-like 1920x1080"
compare "$dir/testsrc_2mp.jpg" "testsrc2+grain 1920x1080"
