#!/usr/bin/env bash
# check_library.sh LIB PATH [sanitized]: the shared library links only the
# C/C++ run-time (and SDL 1.2 for the player) and exports only names of its
# own interface. In a sanitizer build, clang leaves some out-of-line copies of
# standard-library templates (weak, in namespace std) visible: those are
# allowed there.
set -u
lib=$1 so=$2 sanitized=${3:-}
fail=0

# Sanitizer builds add their run-times; those are allowed too.
allowed='^(linux-vdso|libc|libm|libgcc_s|libstdc\+\+|ld-linux-x86-64|libasan|libubsan|libtsan|libdl|libpthread|librt)\.'
if [ "$lib" = movara ]; then
  allowed='^(linux-vdso|libc|libm|libgcc_s|libstdc\+\+|ld-linux-x86-64|libasan|libubsan|libtsan|libdl|libpthread|librt|libSDL-1\.2)\.'
fi
# Only direct dependencies count: SDL brings its own, which are not ours.
for dep in $(objdump -p "$so" | awk '/NEEDED/ {print $2}'); do
  if ! [[ $dep =~ $allowed ]]; then
    echo "$lib: links $dep, which is not allowed"
    fail=1
  fi
done

case $lib in
  corvel) names='^(jpeg_|jdiv_round_up$|jround_up$|jcopy_sample_rows$|jcopy_block_row$)' ;;
  brennic) names='^(TIFF|_TIFF|LogLuv|LogL|XYZtoRGB24|uv_|Luv)' ;;
  movara) names='^(MOVARA_|MOVARAfilter_)' ;;
esac
for entry in $(nm -D --defined-only "$so" | awk '$2 ~ /^[TDBRVWiu]$/ {print $2 ":" $3}'); do
  kind=${entry%%:*} sym=${entry#*:}
  case $sym in _init|_fini|_edata|_end|__bss_start) continue ;; esac
  if [ -n "$sanitized" ] && [[ $kind =~ ^[VW]$ ]] && [[ $sym =~ ^_ZN?St ]]; then continue; fi
  if ! [[ $sym =~ $names ]]; then
    echo "$lib: exports $sym, which is not part of its interface"
    fail=1
  fi
done
exit $fail
