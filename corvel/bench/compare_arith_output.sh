#!/usr/bin/env bash
# compare_arith_output.sh OLD_BUILD NEW_BUILD: the arithmetic-coded files of
# two builds must be the same byte for byte. Compresses the corpus pictures
# and a large synthetic one, and re-codes every corpus JPEG without decoding
# it, in sequential, progressive, successive-approximation, restart and
# non-default conditioning modes, with both builds' tools and a small
# driver linked against each library. Prints each difference and the count.
set -eu
old=${1:?usage: compare_arith_output.sh OLD_BUILD NEW_BUILD}
new=${2:?usage: compare_arith_output.sh OLD_BUILD NEW_BUILD}
here=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$here/testdata/jpeg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Scan scripts with refinement of DC and AC at several bit depths.
cat > "$work/sa.scans" <<'S'
0,1,2: 0-0, 0, 2; 0: 1-5, 0, 3; 2: 1-63, 0, 1; 1: 1-63, 0, 2; 0: 6-63, 0, 3;
0: 1-63, 3, 2; 0,1,2: 0-0, 2, 1; 0,1,2: 0-0, 1, 0; 1: 1-63, 2, 1; 2: 1-63, 1, 0;
1: 1-63, 1, 0; 0: 1-63, 2, 1; 0: 1-63, 1, 0
S
cat > "$work/sa_gray.scans" <<'S'
0: 0-0, 0, 3; 0: 1-9, 0, 4; 0: 10-63, 0, 2; 0: 1-9, 4, 3; 0: 1-9, 3, 2;
0: 0-0, 3, 2; 0: 0-0, 2, 1; 0: 0-0, 1, 0; 0: 1-63, 2, 1; 0: 1-63, 1, 0
S
cat > "$work/nonint.scans" <<'S'
0; 1; 2
S

# A photograph-like picture of odd size (a partial MCU at both edges).
python3 - "$work/big.ppm" <<'P'
import math, random, sys
w, h = 1283, 725
random.seed(5)
out = bytearray()
for y in range(h):
    for x in range(w):
        for c in range(3):
            v = 110 + 90 * math.sin(x * (0.011 + 0.003 * c) + y * 0.007) * math.cos(y * 0.013) \
                + ((x // 41 + y // 29) % 3) * 25 + random.randint(-6, 6)
            out.append(max(0, min(255, int(v))))
open(sys.argv[1], 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(out))
P

# The driver: conditioning values other than the defaults (not reachable
# from the tools).
cat > "$work/cond.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include "corvel.h"
int main(int argc, char** argv) {
  FILE* f = fopen(argv[1], "rb");
  int w, h, maxv;
  if (!f || fscanf(f, "P6 %d %d %d", &w, &h, &maxv) != 3) return 1;
  fgetc(f);
  unsigned char* px = malloc((size_t)w * h * 3);
  if (fread(px, 3, (size_t)w * h, f) != (size_t)w * h) return 1;
  fclose(f);
  for (int variant = 0; variant < 3; ++variant) {
    error_manager err;
    compress_object c;
    c.error_handler = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.width = w;
    c.height = h;
    c.input_channels = 3;
    c.input_space = COLOR_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, variant == 2 ? 98 : 80, 1);
    c.arithmetic = 1;
    if (variant >= 1) jpeg_simple_progression(&c);
    c.arith_dc_low[0] = variant == 0 ? 2 : 0;
    c.arith_dc_high[0] = variant == 0 ? 5 : 3;
    c.arith_dc_low[1] = 1;
    c.arith_dc_high[1] = 1;
    c.arith_ac_split[0] = variant == 1 ? 1 : 2;
    c.arith_ac_split[1] = 63;
    c.restart_mcus = variant == 2 ? 7 : 0;
    unsigned char* buf = NULL;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    jpeg_start_compress(&c, 1);
    while (c.next_row < c.height) {
      unsigned char* row = px + (size_t)c.next_row * w * 3;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    char name[4096];
    snprintf(name, sizeof name, "%s.%d.jpg", argv[2], variant);
    FILE* o = fopen(name, "wb");
    fwrite(buf, 1, size, o);
    fclose(o);
    free(buf);
  }
  free(px);
  return 0;
}
C
for b in old new; do
  dir=$([ $b = old ] && echo "$old" || echo "$new")
  cc -O1 -std=c99 -I"$here/corvel/include" "$work/cond.c" -o "$work/cond_$b" -L"$dir/corvel" -lcorvel \
    -Wl,-rpath,"$dir/corvel"
done

compress_modes=(
  "--arithmetic"
  "--arithmetic --quality 100"
  "--arithmetic --quality 30 --sample 2x1,1x1,1x1"
  "--arithmetic --sample 1x1,1x1,1x1 --quality 95"
  "--arithmetic --progressive"
  "--arithmetic --progressive --quality 100 --restart 1"
  "--arithmetic --restart 1B"
  "--arithmetic --restart 5B --progressive --sample 1x2,1x1,1x1"
  "--arithmetic --scans SA --quality 97"
  "--arithmetic --scans NONINT --restart 2B"
  "--arithmetic --grayscale --quality 92"
  "--arithmetic --grayscale --scans SAG --restart 3B"
)
transcode_modes=(
  "--arithmetic"
  "--arithmetic --progressive"
  "--arithmetic --restart 1B"
  "--arithmetic --progressive --restart 2"
)
diffs=0
files=0
refused=0
check() {  # name: compares old.jpg with new.jpg
  files=$((files + 1))
  if ! cmp -s "$work/old.jpg" "$work/new.jpg"; then
    echo "DIFFERENT: $1"
    diffs=$((diffs + 1))
  fi
}
run_both() {  # tool args...
  local tool=$1
  shift
  local status_old=0 status_new=0
  "$old/corvel/$tool" "$@" "$work/old.jpg" 2> /dev/null || status_old=$?
  "$new/corvel/$tool" "$@" "$work/new.jpg" 2> /dev/null || status_new=$?
  [ $status_old = $status_new ] || { echo "EXIT STATUS $status_old vs $status_new: $tool $*"; diffs=$((diffs + 1)); }
  if [ $status_old = 0 ]; then check "$tool $*"; else refused=$((refused + 1)); fi
}
scans_for() {
  sed -e "s|SAG|$work/sa_gray.scans|" -e "s|SA|$work/sa.scans|" -e "s|NONINT|$work/nonint.scans|" <<< "$1"
}

for img in "$corpus"/*.ppm "$corpus"/*.pgm "$work/big.ppm"; do
  for mode in "${compress_modes[@]}"; do
    m=$(scans_for "$mode")
    case $img in *.pgm) case $m in *sa.scans* | *nonint* | *--sample*) continue ;; esac ;; esac
    # shellcheck disable=SC2086
    run_both corvel-compress --quiet $m "$img"
  done
done
for jpg in "$corpus"/*.jpg; do
  for mode in "${transcode_modes[@]}"; do
    # shellcheck disable=SC2086
    run_both corvel-transcode $mode "$jpg"
  done
done
for img in "$corpus"/*.ppm "$work/big.ppm"; do
  "$work/cond_old" "$img" "$work/o" && "$work/cond_new" "$img" "$work/n"
  for v in 0 1 2; do
    cp "$work/o.$v.jpg" "$work/old.jpg"
    cp "$work/n.$v.jpg" "$work/new.jpg"
    check "conditioning variant $v of $img"
  done
done
echo "$files files compared, $diffs differences ($refused runs refused by both builds)"
[ $diffs = 0 ]
