#!/bin/bash
# Runs the d3d8 frames program under vdnative --d3d8 and checks what it presented.
#   run_d3d8.sh shots VDNATIVE INSTALLATION
#       headless (--no-window) with VD_SHOT_EVERY=1 VD_SHOT_KEEP=3: the program must end with
#       status 0 and leave three 160x120 P6 shots whose corner pixels are the first three
#       clear colours, (32,64,192), (192,64,32) and (32,192,64).
#   run_d3d8.sh luma VDNATIVE INSTALLATION
#       a real window on an Xvfb of its own with present_luma=1: status 0 and "[LUMA] present"
#       lines whose composed non-black share is at least 90%. Exit 77 (skip) without Xvfb.
# The run gets a scratch HOME and log directory and none of the caller's installation or
# log settings.
set -u
mode=$1
vdnative=$2
installation=$3
scratch=$(mktemp -d /tmp/vd-d3d8-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG APPDATA VD_SHOT VD_SHOT_EVERY VD_SHOT_KEEP VD_MAX_FRAMES
export HOME=$scratch VD_LOG_DIR=$scratch/logs SDL_AUDIODRIVER=dummy
log=$scratch/run.log

fail() {
  echo "---- vdnative output ----"
  tail -n 60 "$log"
  echo "FAIL: $1"
  exit 1
}

case $mode in
  shots)
    export SDL_VIDEODRIVER=dummy
    (cd "$scratch" && VD_SHOT=f.ppm VD_SHOT_EVERY=1 VD_SHOT_KEEP=3 timeout 60 "$vdnative" --no-window --d3d8 \
      "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (51..62 name the failing step)"
    expected=("32 64 192" "192 64 32" "32 192 64")
    for k in 0 1 2; do
      shot=$scratch/f.ppm.00$k
      [ -f "$shot" ] || fail "no shot $shot"
      got=$(python3 - "$shot" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
magic, size, depth, pixels = data.split(b'\n', 3)
w, h = map(int, size.split())
corners = set()
for x, y in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)):
    o = 3 * (y * w + x)
    corners.add(' '.join(str(v) for v in pixels[o:o + 3]))
print(magic.decode(), w, h, '|'.join(sorted(corners)))
PY
)
      [ "$got" = "P6 160 120 ${expected[$k]}" ] || fail "shot $k is '$got', not 'P6 160 120 ${expected[$k]}'"
    done
    echo "d3d8 program: status 0, three 160x120 shots in the three clear colours"
    ;;
  luma)
    command -v xvfb-run >/dev/null 2>&1 || { echo "SKIP: no xvfb-run"; exit 77; }
    export SDL_VIDEODRIVER=x11
    timeout 60 xvfb-run -a "$vdnative" --d3d8 --set present_luma=1 "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (51..62 name the failing step)"
    shares=$(grep -o '\[LUMA\] present [0-9]*: composed mean [0-9.]* max [0-9]* nonblack [0-9.]*%' "$log" |
             sed 's/.*nonblack \([0-9.]*\)%/\1/')
    [ -n "$shares" ] || fail "no [LUMA] present line"
    for s in $shares; do
      awk -v s="$s" 'BEGIN { exit !(s >= 90.0) }' || fail "a composed non-black share of $s% (at least 90% expected)"
    done
    echo "d3d8 program: status 0, every windowed present at least 90% non-black"
    ;;
  *)
    echo "usage: run_d3d8.sh shots|luma VDNATIVE INSTALLATION"
    exit 2
    ;;
esac
exit 0
