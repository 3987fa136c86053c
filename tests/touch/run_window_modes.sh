#!/bin/bash
# Runs the d3d8 frames program in a real window on a 1920x1080 Xvfb screen with the video
# settings of one case and photographs its first frame (VD_SHOT, VD_SHOT_EVERY=1,
# VD_SHOT_KEEP=1):
#   run_window_modes.sh VDNATIVE PROGRAM MODE WIDTH HEIGHT SHOT_W SHOT_H BLACK_X,BLACK_Y RED_X,RED_Y [LINE]
# The program must end with status 0 and the shot must be SHOT_W x SHOT_H, black at BLACK and
# red at RED ("-" leaves a colour unchecked). With LINE the log must hold it; without, it must not say that the requested
# presentation mode could not be applied. Exit 77 (skip) without Xvfb and without DISPLAY.
set -u
vdnative=$1
program=$2
mode=$3
width=$4
height=$5
shot_w=$6
shot_h=$7
black=$8
red=$9
line=${10:-}
source "$(dirname "$0")/../../tools/fixture-programs/run_common.sh" window-modes VD_SHOT VD_SHOT_EVERY VD_SHOT_KEEP \
  VD_MAX_FRAMES VD_SAVE_DIR

vd_x_display 1920x1080
export SDL_VIDEODRIVER=x11 VD_SAVE_DIR=$scratch/save
mkdir -p "$VD_SAVE_DIR"
printf 'video.width=%s\nvideo.height=%s\nvideo.mode=%s\n' "$width" "$height" "$mode" >"$VD_SAVE_DIR/vdnative.conf"
shot=$scratch/w.ppm
VD_SHOT=$shot VD_SHOT_EVERY=1 VD_SHOT_KEEP=1 timeout 60 "$vdnative" --d3d8 "$program" >"$log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
if [ -n "$line" ]; then
  grep -qF -- "$line" "$log" || fail "the log has no \"$line\""
elif grep -qF "could not apply requested presentation mode" "$log"; then
  fail "the presentation mode was not applied"
fi
[ -s "$shot.000" ] || fail "no shot $shot.000 was written"
result=$(python3 - "$shot.000" "$shot_w" "$shot_h" "$black" "$red" <<'PY'
import sys
path, w, h, black, red = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
data = open(path, 'rb').read()
parts = data.split(b'\n', 3)
if parts[0] != b'P6':
    print('not a P6 file'); sys.exit(0)
sw, sh = map(int, parts[1].split())
if (sw, sh) != (w, h):
    print('shot is %dx%d, %dx%d expected' % (sw, sh, w, h)); sys.exit(0)
pixels = parts[3]
def at(text):
    x, y = map(int, text.split(','))
    i = 3 * (y * sw + x)
    return tuple(pixels[i:i + 3])
if black != '-' and max(at(black)) > 24:
    print('(%s) is %s, black expected' % (black, at(black))); sys.exit(0)
r = at(red) if red != '-' else (255, 0, 0)
if not (r[0] > 160 and r[1] < 80 and r[2] < 80):
    print('(%s) is %s, red expected' % (red, r)); sys.exit(0)
print('ok')
PY
)
[ "$result" = ok ] || fail "$result"
echo "window mode $mode ${width}x${height}: status 0, shot ${shot_w}x${shot_h}, black at ($black), red at ($red)"
exit 0
