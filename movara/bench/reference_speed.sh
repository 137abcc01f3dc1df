# reference_speed.sh, sourced by the comparison scripts.
# reference_best UNITS INPUT [ffmpeg options...]: ffmpeg's own decoder on
# INPUT, single thread, decode only, timed by its -benchmark; prints UNITS
# (frames, seconds of sound) per second of user time, the best of five runs
# (the machine may be busy).
reference_best() {
  local units=$1 input=$2 best=0 run utime rate
  shift 2
  for run in 1 2 3 4 5; do
    utime=$(ffmpeg -hide_banner -nostats -threads 1 -benchmark "$@" -i "$input" -f null - 2>&1 |
      sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p')
    rate=$(awk -v u="$units" -v t="$utime" 'BEGIN {print (t > 0) ? u / t : 0}')
    best=$(awk -v a="$best" -v b="$rate" 'BEGIN {print (b > a) ? b : a}')
  done
  echo "$best"
}
