#!/usr/bin/env bash
# demo.sh [OUT_DIR]: builds the libraries and runs the demonstration of each,
# writing what it makes below OUT_DIR (a new temporary folder by default).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$(mktemp -d -t media-demo.XXXXXX)}
mkdir -p "$out"
bash "$here/scripts/build.sh" "$here/build"
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy} SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
for lib in corvel brennic movara; do
  echo "== $lib"
  mkdir -p "$out/$lib"
  "$here/build/$lib/$lib-demo" "$out/$lib"
done

# The tools on what the demonstrations wrote and on shipped test files:
# lossless re-coding to arithmetic coding and back, a lossless rotation, a
# palette, a fax page re-coded and converted to RGBA, the directory printer
# and layer III sound.
bin=$here/build
data=$here/testdata
echo "== tools"
jpeg=$out/corvel/encode_q75_420.jpg
"$bin/corvel/corvel-transcode" --arithmetic "$jpeg" "$out/corvel/arithmetic.jpg"
"$bin/corvel/corvel-transcode" --huffman --progressive "$out/corvel/arithmetic.jpg" "$out/corvel/back_progressive.jpg"
"$bin/corvel/corvel-decompress" "$jpeg" "$out/corvel/a.ppm"
"$bin/corvel/corvel-decompress" "$out/corvel/back_progressive.jpg" "$out/corvel/b.ppm"
cmp -s "$out/corvel/a.ppm" "$out/corvel/b.ppm" &&
  echo "corvel: $(wc -c < "$jpeg") bytes Huffman, $(wc -c < "$out/corvel/arithmetic.jpg") bytes arithmetic; back to progressive Huffman, the same pixels"
rm -f "$out/corvel/a.ppm" "$out/corvel/b.ppm"
"$bin/corvel/corvel-transcode" --rotate 90 "$jpeg" "$out/corvel/rotated.jpg"
"$bin/corvel/corvel-decompress" --colors 32 --dither fs --palette "$out/corvel/palette.ppm" "$jpeg" "$out/corvel/32_colours.ppm"
echo "corvel: rotated losslessly (rotated.jpg) and quantized to 32 colours (32_colours.ppm, palette.ppm)"
"$bin/brennic/brennic-copy" --quiet --compression g4 "$data/tiff/tw_ccitt_mh.tif" "$out/brennic/fax_g4.tif"
"$bin/brennic/brennic-convert" "$out/brennic/fax_g4.tif" "$out/brennic/fax_g4.ppm"
"$bin/brennic/brennic-convert" --dir 0 "$out/brennic/demo_pages.tif" "$out/brennic/page0_rgba.ppm"
"$bin/brennic/brennic-info" --strips "$out/brennic/fax_g4.tif" > "$out/brennic/fax_g4_directory.txt"
echo "brennic: a fax page re-coded as Group 4, both pages converted to RGBA, the directory printed (fax_g4_directory.txt)"
"$bin/movara/movara-play" --quiet --audio "$out/movara/layer3.wav" "$data/mpeg/aud_mp3_lame_44k_joint_cbr128.mp3"
echo "movara: a layer III stream decoded to layer3.wav ($(wc -c < "$out/movara/layer3.wav") bytes)"
echo "demo output is in $out"
