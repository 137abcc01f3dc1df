#!/usr/bin/env bash
# check_tool_contract.sh NAME=PATH...: the command-line contract every
# installed tool keeps, one row per tool and case:
#   --help            usage on standard output, nothing on standard error, exit 0
#   --version         a version (a number) on standard output, exit 0
#   unknown option    usage on standard error, nothing on standard output, exit 2
#   missing input     exactly one line on standard error, naming the file, exit 1
#   garbage input     exactly one line on standard error, exit 1
# Prints the whole table, then fails if any row failed.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/media-tools.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

missing=$tmp/no-such-file
garbage=$tmp/garbage.bin
printf 'this is neither an image nor a movie\n%.0s' $(seq 1 64) >"$garbage"
head -c 4096 /dev/urandom >>"$garbage" 2>/dev/null || true

# The arguments around the input file for a tool that reads one; the
# default is "INPUT OUTPUT".
input_args() {
  local out=$tmp/out-$1
  case $1 in
    movara-play) echo "--frames $tmp/frames-$1 INPUT" ;;
    brennic-convert) echo "INPUT $out.ppm" ;;
    brennic-info) echo "INPUT" ;;
    *) echo "INPUT $out" ;;
  esac
}

failures=0
rows=0
row() { # row TOOL CASE RESULT [DETAIL]
  rows=$((rows + 1))
  printf '%-20s %-16s %s%s\n' "$1" "$2" "$3" "${4:+  ($4)}"
  [ "$3" = ok ] || failures=$((failures + 1))
}

# run PATH ARGS...: sets rc, out and err (files).
run() {
  out=$tmp/stdout err=$tmp/stderr
  timeout 60 "$@" >"$out" 2>"$err" </dev/null
  rc=$?
}

lines() { grep -c . "$1"; }

for entry in "$@"; do
  name=${entry%%=*} tool=${entry#*=}
  mkdir -p "$tmp/frames-$name"

  run "$tool" --help
  if [ $rc -ne 0 ]; then row "$name" --help FAIL "exit $rc"
  elif ! grep -qi usage "$out"; then row "$name" --help FAIL "no usage on stdout"
  elif [ -s "$err" ]; then row "$name" --help FAIL "stderr: $(head -1 "$err")"
  else row "$name" --help ok
  fi

  run "$tool" --version
  if [ $rc -ne 0 ]; then row "$name" --version FAIL "exit $rc"
  elif ! grep -q '[0-9]' "$out"; then row "$name" --version FAIL "no version on stdout"
  else row "$name" --version ok
  fi

  run "$tool" --no-such-option
  if [ $rc -ne 2 ]; then row "$name" "unknown option" FAIL "exit $rc"
  elif ! grep -qi usage "$err"; then row "$name" "unknown option" FAIL "no usage on stderr"
  elif [ -s "$out" ]; then row "$name" "unknown option" FAIL "output on stdout"
  else row "$name" "unknown option" ok
  fi

  for kind in missing garbage; do
    file=$missing
    [ $kind = garbage ] && file=$garbage
    # shellcheck disable=SC2046
    run "$tool" $(input_args "$name" | sed "s|INPUT|$file|")
    n=$(lines "$err")
    if [ $rc -ne 1 ]; then row "$name" "$kind input" FAIL "exit $rc"
    elif [ "$n" -ne 1 ]; then row "$name" "$kind input" FAIL "$n lines on stderr"
    elif [ $kind = missing ] && ! grep -q "$file" "$err"; then row "$name" "$kind input" FAIL "file not named"
    else row "$name" "$kind input" ok
    fi
  done
done

echo "$failures of $rows rows failed"
[ $failures -eq 0 ]
