#!/usr/bin/env bash
# check_sources.sh ROOT: no source or build file includes or links a system
# JPEG, TIFF or MPEG-player library. Everything here is built from its own code.
set -u
root=$1
cd "$root" || exit 1
pattern='#[[:space:]]*include[[:space:]]*[<"](jpeglib|jerror|jmorecfg|jconfig|jpegint|turbojpeg|tiffio|tiff|tiffconf|tiffvers|smpeg[^">]*)\.h[">]|-l(jpeg|turbojpeg|tiff|smpeg)\b|find_package\((JPEG|TIFF)\b|pkg_check_modules\([^)]*(libjpeg|libtiff)'
hits=$(grep -rnE "$pattern" --include='*.c' --include='*.cc' --include='*.h' --include='*.hh' \
  --include='*.cpp' --include='*.txt' --include='*.cmake' --include='*.sh' \
  --exclude=check_sources.sh corvel brennic movara tests cmake CMakeLists.txt 2>/dev/null)
if [ -n "$hits" ]; then
  echo "foreign codec headers or libraries referenced:"
  echo "$hits"
  exit 1
fi
exit 0
