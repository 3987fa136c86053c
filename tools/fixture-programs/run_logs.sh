#!/bin/bash
# Runs one fixture program or self-test mode under vdnative as a user would and reads what
# it wrote: a healthy run writes no error line, and every line of its output carries the
# log's prefix "[YYYY-MM-DDTHH:MM:SS.mmmZ] [channel] " except the lines of the libraries
# named in kForeign below, which write to standard error themselves.
#   run_logs.sh MODE VDNATIVE BUILD_DIR [CLOSE_WINDOW]
# MODE and what the run must end with:
#   window      program_window in a shown window on an Xvfb of its own (else on DISPLAY),
#               closed from outside by CLOSE_WINDOW: status 0. Exit 77 (skip) without an X
#               display or without CLOSE_WINDOW.
#   d3d8        program_d3d8 under --d3d8, headless: status 0.
#   tone        program_tone, headless: status 0.
#   movie       program_movie asking for a window with no display named and its sound on a
#               playback device that does not exist: status 0, and the silent device's line
#               is a warning.
#   keys        program_keys with Return and Escape injected by VD_INPUT_SCRIPT: status 0.
#   dinput      program_dinput with the synthetic pad: status 0.
#   selftest    --selftest on the look-alike installation: status 0.
#   d3d8-selftest, vk-selftest   those batteries with no display: status 0.
#   vk-permissive  the vk installation under --vk --vk-permissive: status 0, the slot it
#               walks past a warning.
#   vk-idle     the vk_idle installation under --vk, whose engine never reaches the
#               substitution: status 0, the trigger that never fired a warning.
#   interrupt   program_window, headless, sent SIGINT once the heartbeat has written its
#               first beat: status 4, the banner a warning and the trace information.
set -u
mode=$1
vdnative=$(realpath "$2")
build=$(realpath "$3")
closer=${4:-}
source "$(dirname "$0")/run_common.sh" logs VD_INPUT_SCRIPT VD_INPUT_FIFO VD_HEARTBEAT VD_VIRTUAL_PAD AUDIODEV
cases=$build/startup-cases
# The lavapipe driver when it is installed, as the GPU tests use it.
icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
[ -f "$icd" ] && export VK_ICD_FILENAMES=$icd VK_DRIVER_FILES=$icd

# Lines other libraries write to standard error themselves (extended regular expressions).
kForeign=(
  '^ALSA lib '                                                   # libasound, probing devices
  '^WARNING: lavapipe is not a conformant [Vv]ulkan implementation'  # Mesa's lavapipe
)
kPrefix='^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z\] \[[^] ]*\] '

expect=0
case $mode in
  window)
    [ -n "$closer" ] || { echo "SKIP: no close_window (Xlib is missing)"; exit 77; }
    vd_x_display
    export SDL_VIDEODRIVER=x11
    timeout 80 "$vdnative" --run "$cases/program_window" >"$log" 2>&1 &
    pid=$!
    "$closer" "Vordo window loop" 60
    closed=$?
    wait "$pid"
    status=$?
    [ "$closed" -eq 77 ] && { echo "SKIP: the X display $DISPLAY could not be opened"; exit 77; }
    [ "$closed" -eq 0 ] || fail "no mapped window titled \"Vordo window loop\" appeared on $DISPLAY"
    ;;
  d3d8)
    export SDL_VIDEODRIVER=dummy
    (cd "$scratch" && timeout 60 "$vdnative" --no-window --d3d8 "$cases/program_d3d8" >"$log" 2>&1)
    status=$?
    ;;
  tone)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --run "$cases/program_tone" >"$log" 2>&1
    status=$?
    ;;
  movie)
    unset DISPLAY WAYLAND_DISPLAY SDL_VIDEODRIVER
    SDL_AUDIODRIVER=alsa AUDIODEV=vd_no_such_playback_device timeout 60 "$vdnative" --run "$cases/program_movie" \
      >"$log" 2>&1
    status=$?
    grep -Eq '\[vd:warn\] DSOUND: .* -- using a timed SILENT device' "$log" ||
      fail "the timed silent device was not announced as a warning"
    ;;
  keys)
    export SDL_VIDEODRIVER=dummy
    VD_INPUT_SCRIPT='0.5:Return 1.0+300:Escape' timeout 60 "$vdnative" --no-window --run "$cases/program_keys" \
      >"$log" 2>&1
    status=$?
    ;;
  dinput)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --set virtual_pad=1 --run "$cases/program_dinput" >"$log" 2>&1
    status=$?
    ;;
  selftest)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --selftest "$build/fixture-game" >"$log" 2>&1
    status=$?
    ;;
  d3d8-selftest | vk-selftest)
    unset DISPLAY WAYLAND_DISPLAY SDL_VIDEODRIVER
    XDG_CONFIG_HOME=$scratch timeout 120 "$vdnative" "--$mode" >"$log" 2>&1
    status=$?
    ;;
  vk-permissive)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --vk --vk-permissive "$cases/vk" >"$log" 2>&1
    status=$?
    grep -q '\[vd:warn\] qvVk: PERMISSIVE -- slot 35' "$log" || fail "the slot walked past is not a warning"
    ;;
  vk-idle)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --vk "$cases/vk_idle" >"$log" 2>&1
    status=$?
    grep -q '\[vd:warn\] trigger NEVER FIRED' "$log" || fail "the trigger that never fired is not a warning"
    ;;
  interrupt)
    export SDL_VIDEODRIVER=dummy
    expect=4
    VD_HEARTBEAT=1 timeout 60 "$vdnative" --no-window --run "$cases/program_window" >"$log" 2>&1 &
    pid=$!
    # The first beat after the baseline: the heartbeat's per-beat lines are in the log.
    for _ in $(seq 400); do
      grep -q '\[HB\] JIT snapshot\|\[HB\] *2\.0s' "$log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '\[HB\] JIT snapshot\|\[HB\] *2\.0s' "$log" || { kill "$pid" 2>/dev/null; fail "no second heartbeat within 40 s"; }
    kill -INT "$pid"
    wait "$pid"
    status=$?
    grep -q '\[vd:warn\] \*\*\* vdnative was INTERRUPTED' "$log" || fail "the interrupt's banner is not a warning"
    grep -q '\[vd\] \[TRACE\] last [0-9]* of [0-9]* crossings' "$log" || fail "the interrupt's trace is not information"
    ;;
  *)
    echo "usage: run_logs.sh window|d3d8|tone|movie|keys|dinput|selftest|d3d8-selftest|vk-selftest|vk-permissive|vk-idle|interrupt VDNATIVE BUILD_DIR [CLOSE_WINDOW]"
    exit 2
    ;;
esac

[ "$status" -eq "$expect" ] || fail "$mode: status $status, not $expect"
errors=$(grep -c ':error\] ' "$log")
[ "$errors" -eq 0 ] || { grep ':error\] ' "$log" | head -n 20; fail "$mode: $errors error line(s) in a healthy run"; }
foreign=$(printf '%s\n' "${kForeign[@]}" | paste -sd'|')
bare=$(grep -Ev "$kPrefix" "$log" | grep -Ev "$foreign")
if [ -n "$bare" ]; then
  printf '%s\n' "$bare" | head -n 20
  fail "$mode: $(printf '%s\n' "$bare" | wc -l) line(s) without the log's prefix"
fi
echo "$mode: status $status, $(wc -l <"$log") line(s), no error line and every line the host wrote has its prefix"
exit 0
