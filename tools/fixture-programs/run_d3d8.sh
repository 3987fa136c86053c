#!/bin/bash
# Runs the d3d8 frames program under vdnative --d3d8 and checks what it presented.
#   run_d3d8.sh shots VDNATIVE INSTALLATION
#       headless (--no-window) with VD_SHOT_EVERY=1 VD_SHOT_KEEP=3: the program must end with
#       status 0 and leave three 160x120 P6 shots, each holding the program's pixel table
#       (check_d3d8.py) in the first three clear colours, (32,64,192), (192,64,32) and
#       (32,192,64).
#   run_d3d8.sh nodisplay VDNATIVE INSTALLATION
#       without --no-window, once with neither DISPLAY nor WAYLAND_DISPLAY set and once on
#       SDL's dummy video driver: status 0, one line saying the run goes on as --no-window
#       does, no error line, and the same three shots as a --no-window run.
#   run_d3d8.sh reports VDNATIVE INSTALLATION
#       headless with VD_DRAW_RANGE=0:1: the end-of-run report holds the device report in its
#       order with the renderer's draw report (and the skipped draws) in it, and the SetLight
#       paragraph once, after it.
#   run_d3d8.sh luma VDNATIVE INSTALLATION
#       a real window on an Xvfb of its own (else on DISPLAY) with present_luma=1: status 0
#       and "[LUMA] present" lines whose composed non-black share is at least 90% and whose
#       composed picture and read scene both reach 255 (the white texel, the pure red and
#       green). Exit 77 (skip) without Xvfb and without DISPLAY.
#   run_d3d8.sh diagnostics VDNATIVE INSTALLATION
#       headless with the frame table, the light dump and survey, the texture brightness
#       collector and the selector probe armed for 2x2 textures: status 0, the five log lines
#       that say each of them saw the program's draws, the probe's engine hooks registered (the
#       look-alike modules have the routines), and a probe file whose candidates are the
#       textured quad, each drawn.
#   run_d3d8.sh live_exit VDNATIVE INSTALLATION [RUNS]
#       the live-exit program (two frames, then ExitProcess(0) with the device alive) RUNS times
#       (200 by default), 8 at a time, headless: every run must end with status 0, no crash
#       report, and the end-of-run reports in its output and in its run log.
#   run_d3d8.sh huge_texture VDNATIVE INSTALLATION
#       the program that first asks for textures of sides 2^30 to 2^32-1 (width, height, both;
#       one level and the full chain), headless: status 0 in time (75: one was not refused).
#   run_d3d8.sh full_disk VDNATIVE INSTALLATION
#       headless shots of every frame into /dev/full: status 0, one warn line for the first
#       failed shot and the other four counted in the end-of-run report; then, where a 64 KiB
#       tmpfs can be mounted (a mount namespace of the run's own), three kept shots into it:
#       the first is whole, the next ones do not fit and are removed, said once and counted.
# The run gets a scratch HOME and log directory and none of the caller's installation, log,
# shot or diagnostic settings.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/run_common.sh" d3d8 VD_SHOT VD_SHOT_EVERY VD_SHOT_KEEP VD_MAX_FRAMES \
  VD_SHOT_AFTER_FILE VD_FRAME_TABLE VD_LIGHT_DUMP VD_LIGHT_DUMP_MIN VD_LIGHT_DUMP_SKIP VD_LIGHT_SURVEY \
  VD_LIGHT_SURVEY_EVERY VD_TEXTURE_LUMA VD_TEXTURE_LUMA_ALL VD_SELECTOR_PROBE VD_SELECTOR_TEXTURE VD_DRAW_OBJ
checker=$(dirname "$0")/check_d3d8.py

case $mode in
  shots)
    export SDL_VIDEODRIVER=dummy
    (cd "$scratch" && VD_SHOT=f.ppm VD_SHOT_EVERY=1 VD_SHOT_KEEP=3 timeout 60 "$vdnative" --no-window --d3d8 \
      "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (51..74 name the failing step)"
    shots=()
    for k in 0 1 2; do
      shot=$scratch/f.ppm.00$k
      [ -f "$shot" ] || fail "no shot $shot"
      shots+=("$shot")
    done
    python3 "$checker" shots "${shots[@]}" >"$scratch/check.txt" 2>&1 || { cat "$scratch/check.txt"; fail "a shot does not hold the expected pixels"; }
    echo "d3d8 program: status 0, three 160x120 shots with every expected pixel in the three clear colours"
    ;;
  nodisplay)
    # Without --no-window: with no display named, and with a display named but SDL video on
    # its dummy driver, the run goes on as --no-window does and presents the same frames.
    unset DISPLAY WAYLAND_DISPLAY SDL_VIDEODRIVER
    for run in no-window no-display dummy-driver; do
      mkdir -p "$scratch/$run"
      case $run in
        no-window) args=(--no-window) ;;
        no-display) args=() ;;
        dummy-driver) args=(); export DISPLAY=:99 SDL_VIDEODRIVER=dummy ;;
      esac
      (cd "$scratch/$run" && VD_SHOT=f.ppm VD_SHOT_EVERY=1 VD_SHOT_KEEP=3 timeout 60 "$vdnative" "${args[@]}" --d3d8 \
        "$installation" >"$log" 2>&1)
      status=$?
      [ "$status" -eq 0 ] || fail "$run: the program ended with status $status (51..74 name the failing step)"
      if [ "$run" != no-window ]; then
        [ "$(grep -c 'SDL: no window can be seen: .*Running as --no-window does' "$log")" -eq 1 ] ||
          fail "$run: not one line saying the run goes on as --no-window does"
        grep -q 'SDL: a real window exists' "$log" && fail "$run: the run took its window for a real one"
      fi
      grep -q ':error\]' "$log" && fail "$run: an error line"
      for k in 0 1 2; do
        [ -f "$scratch/$run/f.ppm.00$k" ] || fail "$run: no shot f.ppm.00$k"
        [ "$run" = no-window ] || cmp -s "$scratch/no-window/f.ppm.00$k" "$scratch/$run/f.ppm.00$k" ||
          fail "$run: shot $k differs from the --no-window run's"
      done
    done
    echo "d3d8 program: with no display and on SDL's dummy video driver, status 0 and the --no-window run's three shots"
    ;;
  reports)
    export SDL_VIDEODRIVER=dummy
    (cd "$scratch" && VD_DRAW_RANGE=0:1 timeout 60 "$vdnative" --no-window --d3d8 "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (51..74 name the failing step)"
    # Each paragraph of the end-of-run report once, the device's in its order: state, vertex
    # shaders, surfaces, resources, draw calls, the renderer's draws, objects; the SetLight
    # paragraph after the device's.
    order=("d3d8: 5 scene(s) begun, 5 clear(s), 25 draw(s), 5 present(s)"
           "0 draw(s) had a texture BOUND that this host could not resolve (of 25 draws)"
           "d3d8 state the engine set:" "d3d8: no state block was ever created." "vertex shader(s) created"
           "d3d8 surfaces:" "d3d8 resources:" "vertex formats: 25 fixed-function draw(s)"
           "gpu: 5 draw(s) submitted, 0 refused" "VD_DRAW_RANGE WAS SET: 20 further draw(s) were SKIPPED"
           "index storage:" "COM object(s)" "d3d8 SetLight: 5 call(s)")
    previous=0
    for text in "${order[@]}"; do
      lines=$(grep -nF -- "$text" "$log" | cut -d: -f1)
      [ "$(wc -w <<<"$lines")" -eq 1 ] || fail "\"$text\" is in the log $(wc -w <<<"$lines") time(s), not once"
      [ "$lines" -gt "$previous" ] || fail "\"$text\" comes before the report line it should follow"
      previous=$lines
    done
    echo "d3d8 program: the device report in its order, the renderer's draw report and the SetLight paragraph once each"
    ;;
  luma)
    vd_x_display
    export SDL_VIDEODRIVER=x11
    timeout 60 "$vdnative" --d3d8 --set present_luma=1 "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (51..74 name the failing step)"
    lines=$(grep -o '\[LUMA\] present [0-9]*: composed mean [0-9.]* max [0-9]* nonblack [0-9.]*% | scene [a-z]* mean [0-9.]* max [0-9]*' "$log" |
            sed 's/.* max \([0-9]*\) nonblack \([0-9.]*\)% | scene \([a-z]*\) mean [0-9.]* max \([0-9]*\)/\1:\2:\3:\4/')
    [ -n "$lines" ] || fail "no [LUMA] present line"
    for l in $lines; do
      IFS=: read -r max share scene scene_max <<<"$l"
      awk -v s="$share" 'BEGIN { exit !(s >= 90.0) }' || fail "a composed non-black share of $share% (at least 90% expected)"
      [ "$max" -eq 255 ] || fail "a composed maximum of $max (255 expected: the scene has pure white, red and green)"
      [ "$scene" = read ] && [ "$scene_max" -eq 255 ] || fail "the scene was $scene with a maximum of $scene_max (read, 255 expected)"
    done
    echo "d3d8 program: status 0, every windowed present at least 90% non-black, composed and scene read with a maximum of 255"
    ;;
  diagnostics)
    export SDL_VIDEODRIVER=dummy
    (cd "$scratch" && VD_FRAME_TABLE=1 VD_LIGHT_DUMP=1 VD_LIGHT_DUMP_MIN=1 VD_LIGHT_SURVEY=1 VD_TEXTURE_LUMA=1 \
      VD_SELECTOR_PROBE=p.jsonl VD_SELECTOR_TEXTURE=2x2 timeout 60 "$vdnative" --no-window --d3d8 \
      "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (51..74 name the failing step)"
    missing=0
    for line in "[FRAME TABLE] presented frame" "[FRAME TABLE] end of frame" "d3d8 light dump 1/1" \
                "[SURVEY] gameplay reached" "texture brightness: 1 texture(s) measured" \
                "selector probe: the engine's matrix set, attribute set, multiply, copy and transform set are hooked"; do
      grep -qF -- "$line" "$log" || { echo "MISSING: \"$line\""; missing=1; }
    done
    [ -f "$scratch/p.jsonl" ] || { echo "MISSING: the selector probe file p.jsonl"; missing=1; }
    if [ -f "$scratch/p.jsonl" ]; then
      python3 "$checker" probe "$scratch/p.jsonl" >"$scratch/check.txt" 2>&1 || { cat "$scratch/check.txt"; missing=1; }
    fi
    [ "$missing" -eq 0 ] || fail "a diagnostic did not report the program's draws"
    echo "d3d8 program: status 0, the frame table, light dump and survey, texture brightness and selector probe saw the draws"
    ;;
  huge_texture)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --d3d8 "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -ne 124 ] || fail "the run hung on a huge texture"
    [ "$status" -eq 0 ] || fail "the program ended with status $status (75: a huge texture was not refused)"
    grep -q 'the guest called ExitProcess(0)' "$log" || fail "status 0 without the program's own ExitProcess(0)"
    echo "d3d8 huge textures: 30 shapes refused at once, then the frames drawn, status 0"
    ;;
  live_exit)
    export SDL_VIDEODRIVER=dummy
    runs=${4:-200}
    # One run: its own HOME and log directory; prints "ok" or what went wrong.
    one_run() {
      local k=$1 dir=$scratch/run$1
      mkdir -p "$dir"
      HOME=$dir VD_LOG_DIR=$dir/logs timeout 60 "$vdnative" --no-window --d3d8 "$installation" >"$dir/out.log" 2>&1
      local st=$?
      local runlog
      runlog=$(ls "$dir"/logs/vdnative-*.log 2>/dev/null | head -n 1)
      if [ "$st" -ne 0 ]; then
        echo "run $k: status $st"
      elif ls "$dir"/logs/crash-*.txt >/dev/null 2>&1 || grep -q 'CRASH\|double free' "$dir/out.log"; then
        echo "run $k: status 0 with a crash"
      elif ! grep -q 'the guest called ExitProcess(0)' "$dir/out.log" || ! grep -q 'guest heap: ' "$dir/out.log"; then
        echo "run $k: no ExitProcess(0) or no end-of-run report in the output"
      elif [ -z "$runlog" ] || ! grep -q 'guest heap: ' "$runlog"; then
        echo "run $k: the run log lacks the end-of-run report"
      else
        echo ok
        rm -rf "$dir"
        return
      fi
      cp "$dir/out.log" "$scratch/failed-$k.log"
    }
    export -f one_run
    export scratch vdnative installation
    seq "$runs" | xargs -P 8 -I{} bash -c 'one_run {}' >"$scratch/results.txt"
    good=$(grep -c '^ok$' "$scratch/results.txt")
    if [ "$good" -ne "$runs" ]; then
      grep -v '^ok$' "$scratch/results.txt" | sort | head -n 20
      first=$(ls "$scratch"/failed-*.log 2>/dev/null | head -n 1)
      [ -n "$first" ] && cp "$first" "$log"
      status=
      fail "$((runs - good)) of $runs live-device exits went wrong"
    fi
    echo "d3d8 live exit: $runs runs, each status 0 with its end-of-run reports"
    ;;
  full_disk)
    export SDL_VIDEODRIVER=dummy
    (cd "$scratch" && VD_SHOT=/dev/full VD_SHOT_EVERY=1 timeout 60 "$vdnative" --no-window --d3d8 \
      "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status with its shots going to /dev/full"
    [ "$(grep -c 'VD_SHOT could not write /dev/full (No space left on device)' "$log")" -eq 1 ] ||
      fail "not exactly one warn line for the shots /dev/full refused"
    grep -q '\[vd:warn\] gpu: VD_SHOT: 5 shot(s) could not be written' "$log" ||
      fail "the end-of-run report does not count the 5 lost shots"
    # A small tmpfs in a mount namespace of this run's own; the shot directory is listed
    # before the namespace (and the tmpfs with it) goes.
    small=$scratch/small
    mkdir -p "$small"
    ns=()
    if unshare --mount true 2>/dev/null; then
      ns=(unshare --mount)
    elif unshare --user --map-root-user --mount true 2>/dev/null; then
      ns=(unshare --user --map-root-user --mount)
    fi
    if [ ${#ns[@]} -eq 0 ]; then
      echo "d3d8 full disk: /dev/full checked; no mount namespace here for the small tmpfs"
      exit 0
    fi
    "${ns[@]}" bash -c 'mount -t tmpfs -o size=64k tmpfs "$1" 2>/dev/null || exit 99
      cd "$2" && VD_SHOT="$1/f.ppm" VD_SHOT_EVERY=1 VD_SHOT_KEEP=3 timeout 60 "$3" --no-window --d3d8 "$4"
      st=$?
      (cd "$1" && for f in *; do [ -e "$f" ] && echo "$f $(wc -c <"$f")"; done) >"$2/small.txt"
      exit $st' _ "$small" "$scratch" "$vdnative" "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -eq 99 ]; then
      echo "d3d8 full disk: /dev/full checked; a tmpfs could not be mounted here"
      exit 0
    fi
    [ "$status" -eq 0 ] || fail "the program ended with status $status with its shots going to a full tmpfs"
    [ "$(cat "$scratch/small.txt")" = "f.ppm.000 57615" ] ||
      { cat "$scratch/small.txt"; fail "the tmpfs should hold the first shot whole (57615 bytes) and nothing else"; }
    [ "$(grep -c 'VD_SHOT could not write' "$log")" -eq 1 ] || fail "not exactly one warn line for the shots that did not fit"
    grep -q 'VD_SHOT: 4 shot(s) could not be written' "$log" || fail "the end-of-run report does not count the 4 lost shots"
    echo "d3d8 full disk: failed shots into /dev/full and a full tmpfs are said once and counted; none is left truncated"
    ;;
  *)
    echo "usage: run_d3d8.sh shots|nodisplay|reports|luma|diagnostics|live_exit|huge_texture|full_disk VDNATIVE INSTALLATION"
    exit 2
    ;;
esac
exit 0
