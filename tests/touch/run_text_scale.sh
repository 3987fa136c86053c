#!/bin/bash
# The text scale's end-of-run line: a headless run of the window program with fresh settings
# (video 1280x720), interrupted (SIGINT) once its window is up, ends with status 4 and says
# the automatic scale holds the retail 1080p size with no font scaled.
#   run_text_scale.sh VDNATIVE INSTALLATION
set -u
vdnative=$1
installation=$2
source "$(dirname "$0")/../../tools/fixture-programs/run_common.sh" text-scale VD_TEXT_SCALE VD_SAVE_DIR
export SDL_VIDEODRIVER=dummy
timeout 100 "$vdnative" --no-window --run "$installation" >"$log" 2>&1 &
pid=$!
wait_for_line 'win32_sdl: .*window [0-9]+x[0-9]+' 60 || fail "no window line within 60 s"
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 4 ] || fail "after SIGINT the run ended with status $status, not 4"
line='UI TEXT: scale 0.667 (auto, holding the retail 1080p size); 0 font(s) scaled'
grep -qF "$line" "$log" || fail "no text scale line \"$line\""
echo "text scale: status 4, $line"
