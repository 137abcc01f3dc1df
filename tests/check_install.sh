#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR LIBDIR CC OUTPUT_CHECK "EXTRA_FLAGS" LIB...
#
# Installs the build into a temporary prefix and uses it as a client would:
# the layout (sonames, headers, packages, tools, manual pages), the headers
# compiled as C99 from the prefix alone, a program built from the line
# pkg-config gives, and the examples built both with pkg-config (make) and
# with find_package (CMake), then run on files of testdata/ and their outputs
# checked against the references there. EXTRA_FLAGS are the sanitizer flags
# the libraries were built with (clients of such a build need them too).
# Writes only below a temporary folder.
set -u
build=$1 src=$2 libdir=$3 cc=$4 check=$5 extra=$6
shift 6
libs=("$@")
data=$src/testdata

tmp=$(mktemp -d "${TMPDIR:-/tmp}/media-install.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
has() {
  local l
  for l in "${libs[@]}"; do [ "$l" = "$1" ] && return 0; done
  return 1
}

echo "== install into $prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
lib_path=$prefix/$libdir
export PKG_CONFIG_PATH=$lib_path/pkgconfig
export LD_LIBRARY_PATH=$lib_path
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
# shellcheck disable=SC2206
flags=($extra)

echo "== layout"
for lib in "${libs[@]}"; do
  version=$(pkg-config --modversion "$lib") || { bad "$lib: no pkg-config file"; continue; }
  major=${version%%.*}
  [ -f "$prefix/include/$lib/$lib.h" ] || bad "$lib: header not in include/$lib/"
  [ "$(readlink "$lib_path/lib$lib.so")" = "lib$lib.so.$major" ] || bad "$lib: lib$lib.so is not a link to lib$lib.so.$major"
  [ "$(readlink "$lib_path/lib$lib.so.$major")" = "lib$lib.so.$version" ] ||
    bad "$lib: lib$lib.so.$major is not a link to lib$lib.so.$version"
  soname=$(objdump -p "$lib_path/lib$lib.so.$version" 2>/dev/null | awk '/SONAME/ {print $2}')
  [ "$soname" = "lib$lib.so.$major" ] || bad "$lib: soname '$soname', expected lib$lib.so.$major"
  for f in "${lib}Config.cmake" "${lib}ConfigVersion.cmake" "${lib}Targets.cmake"; do
    [ -f "$lib_path/cmake/$lib/$f" ] || bad "$lib: $libdir/cmake/$lib/$f missing"
  done
  echo "$lib $version: lib$lib.so -> lib$lib.so.$major -> lib$lib.so.$version"
done
if has movara; then
  pkg-config --print-requires movara | grep -q '^sdl' || bad "movara.pc does not require sdl"
fi
# Every installed tool runs from the prefix (its run path finds the
# libraries without LD_LIBRARY_PATH) and has a manual page that formats cleanly.
for tool in "$prefix"/bin/*; do
  name=$(basename "$tool")
  env -u LD_LIBRARY_PATH "$tool" --help >/dev/null 2>&1 </dev/null
  rc=$?
  [ $rc -eq 127 ] && bad "$name: does not start from the prefix"
  page=$prefix/share/man/man1/$name.1
  if [ ! -f "$page" ]; then
    bad "$name: no manual page"
  elif ! grep -q '^\.TH ' "$page" || ! grep -q '^\.SH NAME' "$page"; then
    bad "$name: manual page without .TH or NAME"
  elif command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || bad "$name: manual page: $warnings"
  fi
done
for demo in "$prefix"/bin/*-demo; do
  [ -e "$demo" ] && bad "demo program $(basename "$demo") installed"
done

echo "== installed headers compile as C99 from the prefix alone"
for lib in "${libs[@]}"; do
  sdl=()
  # shellcheck disable=SC2207
  [ "$lib" = movara ] && sdl=($(pkg-config --cflags sdl))
  for form in "<$lib.h>:-I$prefix/include/$lib" "<$lib/$lib.h>:-I$prefix/include"; do
    include=${form%%:*} dir=${form#*:}
    printf '#include %s\n#include %s\nint main(void) { return 0; }\n' "$include" "$include" >"$tmp/header_$lib.c"
    if ! "$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only "$dir" "${sdl[@]}" \
      "$tmp/header_$lib.c"; then
      bad "$lib: #include $include does not compile as C99"
    fi
  done
done

echo "== pkg-config --cflags --libs gives a working line"
cat >"$tmp/corvel_version.c" <<'EOF'
#include <corvel.h>
#include <stdio.h>
/* The version stamp of the message table: "VERSION  DATE". */
int main(void) {
  error_manager err;
  jpeg_std_error(&err);
  puts(err.table[76]);
  return 0;
}
EOF
cat >"$tmp/brennic_version.c" <<'EOF'
#include <brennic.h>
#include <stdio.h>
int main(void) {
  puts(TIFFGetVersion());
  return 0;
}
EOF
cat >"$tmp/movara_version.c" <<'EOF'
#include <movara.h>
#include <stdio.h>
int main(void) {
  MOVARA* movie = MOVARA_new("/nonexistent/movie.mpg", NULL, 0); /* must fail cleanly */
  int failed = MOVARA_error(movie) != NULL;
  MOVARA_delete(movie);
  puts(failed ? "no version text; a missing file fails cleanly" : "opened a missing file");
  return failed ? 0 : 1;
}
EOF
for lib in "${libs[@]}"; do
  # shellcheck disable=SC2046
  if ! "$cc" "${flags[@]}" -Wall -Werror -o "$tmp/${lib}_version" "$tmp/${lib}_version.c" \
    $(pkg-config --cflags --libs "$lib"); then
    bad "$lib: the pkg-config line does not build a program"
    continue
  fi
  text=$("$tmp/${lib}_version") || { bad "$lib: the program built from the pkg-config line fails"; continue; }
  version=$(pkg-config --modversion "$lib")
  # The library's own version text must name the installed version.
  case $lib in
    corvel) stamp=$(echo "$text" | awk '{print $1}')
            [[ "$version" == "$stamp" || "$version" == "$stamp".* ]] || bad "corvel: stamp '$text', package $version" ;;
    brennic) echo "$text" | grep -q "Version $version\b" || bad "brennic: reports '$text', package $version" ;;
  esac
  echo "$lib $version: $(echo "$text" | head -1)"
done

echo "== examples with pkg-config (make)"
cp -r "$src/examples" "$tmp/make"
if ! make -s -C "$tmp/make" CC="$cc" CFLAGS="-O2 -Wall -Wextra -Werror ${flags[*]}" LDFLAGS="${flags[*]}" \
  EXAMPLES="${libs[*]}" >"$tmp/make.log" 2>&1; then
  cat "$tmp/make.log"
  bad "examples do not build with pkg-config"
fi

echo "== examples with find_package (CMake)"
if ! cmake -S "$src/examples" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror ${flags[*]}" \
  "-DCMAKE_EXE_LINKER_FLAGS=${flags[*]}" "-DEXAMPLES=$(IFS=';'; echo "${libs[*]}")" >"$tmp/cmake.log" 2>&1 ||
  ! cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1; then
  cat "$tmp/cmake.log"
  bad "examples do not build with find_package"
fi

# run NAME EXPECTED_STATUS PROGRAM ARGS...: the status and, on failure, a
# message on standard error.
run() {
  local name=$1 want=$2
  shift 2
  "$@" >"$tmp/out.txt" 2>"$tmp/err.txt"
  local rc=$?
  if [ $rc -ne "$want" ]; then
    bad "$name: exit status $rc, expected $want"
    cat "$tmp/out.txt" "$tmp/err.txt"
    return 1
  fi
  if [ "$want" -ne 0 ] && [ ! -s "$tmp/err.txt" ]; then
    bad "$name: failed without a message"
    return 1
  fi
  return 0
}

for kind in make cmake; do
  # Both builds put each program in the folder named after its library.
  bin_of() { echo "$tmp/$kind/$1/$2"; }
  out=$tmp/run-$kind
  mkdir -p "$out"
  echo "== examples built with $kind"
  if has corvel; then
    prog=$(bin_of corvel jpeg_to_ppm)
    # It must be the installed library that runs, not the build tree's.
    ldd "$prog" | grep -q "$lib_path/libcorvel.so.1" || bad "$kind: jpeg_to_ppm does not use the installed library"
    for name in ff_grad100_444_q1_def ff_mandel256_444_q8_opt; do
      run "jpeg_to_ppm $name" 0 "$prog" "$data/jpeg/$name.jpg" "$out/$name.ppm" &&
        { "$check" pnm-diff "$out/$name.ppm" "$data/jpeg/$name.ppm" 3 || bad "jpeg_to_ppm $name: output"; }
    done
    # A fatal error comes back to the program, which cleans up; damage the
    # library recovers from gives warnings and a whole image.
    run "jpeg_to_ppm bad_sof_length_short" 1 "$prog" "$data/jpeg/bad_sof_length_short.jpg" "$out/bad.ppm"
    [ -e "$out/bad.ppm" ] && bad "jpeg_to_ppm left a partial output behind"
    if run "jpeg_to_ppm bad_trunc_mid_entropy" 0 "$prog" "$data/jpeg/bad_trunc_mid_entropy.jpg" "$out/cut.ppm"; then
      grep -q "warning" "$tmp/err.txt" || bad "jpeg_to_ppm bad_trunc_mid_entropy: no warning"
      [ "$(head -c 15 "$out/cut.ppm" | tr '\n' ' ')" = "P6 256 192 255 " ] || bad "jpeg_to_ppm bad_trunc_mid_entropy: header"
    fi
  fi
  if has brennic; then
    prog=$(bin_of brennic tiff_to_ppm)
    ldd "$prog" | grep -q "$lib_path/libbrennic.so" || bad "$kind: tiff_to_ppm does not use the installed library"
    if run "tiff_to_ppm tw_multipage_3dirs" 0 "$prog" "$data/tiff/tw_multipage_3dirs.tif" 1 "$out/page1.pgm"; then
      count=$(grep -c '^directory ' "$tmp/out.txt")
      [ "$count" -eq 3 ] || bad "tiff_to_ppm listed $count directories of tw_multipage_3dirs, not 3"
      "$check" pnm-samples "$out/page1.pgm" "$data/tiff/tw_multipage_3dirs.p1.samples" || bad "tiff_to_ppm page 1"
    fi
    run "tiff_to_ppm ff_rgb24_lzw" 0 "$prog" "$data/tiff/ff_rgb24_lzw.tif" 0 "$out/rgb.ppm" &&
      { "$check" pnm-samples "$out/rgb.ppm" "$data/tiff/ff_rgb24_lzw.p0.samples" || bad "tiff_to_ppm ff_rgb24_lzw"; }
    run "tiff_to_ppm on a JPEG file" 1 "$prog" "$data/jpeg/ff_grad100_444_q1_def.jpg"
  fi
  if has movara; then
    prog=$(bin_of movara mpeg_to_files)
    ldd "$prog" | grep -q "$lib_path/libmovara.so" || bad "$kind: mpeg_to_files does not use the installed library"
    movie=sys_160x120_25_ipb_mp2s44
    if run "mpeg_to_files $movie" 0 "$prog" "$data/mpeg/$movie.mpg" "$out/frame.ppm" "$out/sound.wav"; then
      "$check" pnm-yuv "$out/frame.ppm" "$data/mpeg/$movie.yuv420p" 30 || bad "mpeg_to_files $movie: picture"
      "$check" wav "$out/sound.wav" "$data/mpeg/$movie.mpg123.s16le" 8 || bad "mpeg_to_files $movie: sound"
    fi
    run "mpeg_to_files on a TIFF file" 1 "$prog" "$data/tiff/ff_rgb24_lzw.tif" "$out/x.ppm" "$out/x.wav"
  fi
done

[ $fail -eq 0 ] && echo "installed libraries, packages and examples: all good"
exit $fail
