#!/bin/bash
# Runs one fixture program installation under vdnative and checks how it ended.
#   run_program.sh udp    VDNATIVE INSTALLATION
#       headless run; the program must end with its own ExitProcess(0), which it calls only
#       when its datagram came back intact.
#   run_program.sh movie  VDNATIVE INSTALLATION
#       headless run of the movie program: status 0 with the native player's load, size and
#       rate lines, all 60 frames decoded and displayed and no fallback of the rendezvous;
#       then with native_fmv=0 the guest's own (empty) movie routines: status 81.
#   run_program.sh code_writes VDNATIVE INSTALLATION
#       headless run; the program ends with ExitProcess(0) only when every piece of code it
#       wrote after running it ran as written, and the end-of-run report counts the stores
#       the page watch caught.
#   run_program.sh open_fifo VDNATIVE INSTALLATION
#       headless run of a program that opens FIFOs (no writer) put in its installation and on
#       the save drive: status 0, each open refused at once with its warn line.
#   run_program.sh stack_overflow VDNATIVE INSTALLATION WHO
#       headless run of a program that recurses without end; the run must stop with status 3
#       and the stack-overflow report naming the thread WHO (an extended regular expression).
#   run_program.sh window VDNATIVE INSTALLATION CLOSE_WINDOW TITLE
#       a real window on an Xvfb of its own (or the X display in DISPLAY without Xvfb):
#       close_window closes the window titled TITLE from outside once it is mapped; the
#       program must then leave its message loop and end with status 0. Exit 77 (the
#       test skips) when there is neither an Xvfb nor an X display.
#   run_program.sh environment VDNATIVE INSTALLATION
#       headless --d3d8 run of the environment program with VD_ENV_PROBE=seeded and no
#       VD_SHOT: status 0 (it read, set, read back and removed variables of its own
#       environment) and no shot written, although the program set VD_SHOT before its frames;
#       then with VD_SHOT=host-shot.ppm from the host: the host's shot is written, the
#       guest's is not.
#   run_program.sh touch_report VDNATIVE INSTALLATION
#       headless run of the window program, interrupted (SIGINT) once its window is up: status
#       4 and the touch report's one sentence for a run that no contact reached.
#   run_program.sh touch_tap VDNATIVE INSTALLATION CLOSE_WINDOW TITLE
#       the window program on a 1920x1080 Xvfb of its own with SDL's mouse-made touch events:
#       close_window --tap clicks the menu pad's "a" at (0.82, 0.857) of the window; once the
#       touch press is published the run is interrupted: status 4, the synthetic pad attached
#       for touch, the press published and the touch report's count and player-one claim.
# The run gets a scratch HOME and log directory and none of the caller's installation or
# log settings.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/run_common.sh" program

case $mode in
  udp)
    export SDL_VIDEODRIVER=dummy
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (10..22 name the failing WinSock step)"
    if ! grep -q 'WSAStartup(2.2) -> 0' "$log" || ! grep -q 'the guest called ExitProcess(0)' "$log"; then
      fail "status 0 without the program's WSAStartup and its own ExitProcess(0)"
    fi
    echo "udp program: status 0, one datagram sent to itself and received"
    ;;
  movie)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the movie program ended with status $status (80..90 name the failing step)"
    for line in 'loaded native MPEG-1/ADX SFD' 'at 320x240, 22050 Hz' \
                'native FMV: 60 video decoded / 60 displayed' 'the guest called ExitProcess(0)'; do
      if ! grep -qF "$line" "$log"; then
        fail "no \"$line\" in the log"
      fi
    done
    if grep -q 'DEFERRING' "$log"; then
      fail "the decoder rendezvous fell back to the spin"
    fi
    timeout 60 "$vdnative" --no-window --set native_fmv=0 --run "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -ne 81 ] || ! grep -q 'movie: guest SFD playback' "$log"; then
      fail "with native_fmv=0 the program must stop at the load (81) after the guest playback line"
    fi
    echo "movie program: 60 frames played natively, the rendezvous waited for; the guest bodies answer 0"
    ;;
  code_writes)
    export SDL_VIDEODRIVER=dummy
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (40..50 name the code that ran stale)"
    if ! grep -q 'the guest called ExitProcess(0)' "$log" ||
       ! grep -Eq 'JIT code writes: [1-9][0-9]* guest store' "$log"; then
      fail "status 0 without the program's own ExitProcess(0) and counted stores over its code"
    fi
    echo "code_writes program: status 0, every rewritten piece of code ran as written"
    ;;
  open_fifo)
    # FIFOs without a writer in the installation and on the save drive: every guest open of
    # one must fail at once (a run that waited for a writer would never end).
    export SDL_VIDEODRIVER=dummy VD_SAVE_DIR=$scratch/saves
    mkdir -p "$VD_SAVE_DIR"
    fifos="$installation/pipe.dat $installation/pipe.sfd $VD_SAVE_DIR/pipe.sav"
    trap 'rm -f $fifos; rm -rf "$scratch"' EXIT
    for f in $fifos; do
      rm -f "$f"
      mkfifo "$f" || fail "cannot make the FIFO $f"
    done
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -ne 124 ] || fail "the run hung on a FIFO"
    [ "$status" -eq 0 ] || fail "the program ended with status $status (90..97 name the failing step)"
    for line in "CreateFileA(\"pipe.dat\"): \"$installation/pipe.dat\" is a FIFO, not a file; refused" \
                "CreateFileA(\"S:\\pipe.sav\"): \"$VD_SAVE_DIR/pipe.sav\" is a FIFO, not a file; refused" \
                "crt: fopen(\"pipe.dat\"): \"$installation/pipe.dat\" is a FIFO, not a file; refused" \
                "movie: 'pipe.sfd' (\"$installation/pipe.sfd\") is not a regular file; not played" \
                'the guest called ExitProcess(0)'; do
      grep -qF "$line" "$log" || fail "no \"$line\" in the log"
    done
    echo "open_fifo program: status 0, every open of a FIFO refused at once"
    ;;
  stack_overflow)
    who=$4
    export SDL_VIDEODRIVER=dummy
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 3 ] || fail "the program ended with status $status, not 3 (60..63: the recursion or the thread came back)"
    if ! grep -Eq "\*\*\* stack overflow: $who ran off its stack 0x[0-9a-f]{8}-0x[0-9a-f]{8}" "$log"; then
      fail "status 3 without the stack-overflow report naming $who"
    fi
    echo "stack_overflow program: status 3, the report names $who"
    ;;
  environment)
    export SDL_VIDEODRIVER=dummy
    unset VD_SHOT VD_SHOT_EVERY VD_SHOT_KEEP VD_SHOT_AFTER_FILE VD_SHOT_MIN_DRAWS VD_SHOT_VS
    (cd "$scratch" && VD_ENV_PROBE=seeded timeout 60 "$vdnative" --no-window --d3d8 "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status (100..114 name the failing step)"
    grep -q 'the guest called ExitProcess(0)' "$log" || fail "status 0 without the program's own ExitProcess(0)"
    if ls "$scratch"/guest-shot.ppm* >/dev/null 2>&1 || grep -q 'gpu: VD_SHOT' "$log"; then
      fail "the guest's SetEnvironmentVariableA(\"VD_SHOT\") reached the host: it photographed the frames"
    fi
    (cd "$scratch" && VD_ENV_PROBE=seeded VD_SHOT=host-shot.ppm VD_SHOT_EVERY=1 timeout 60 "$vdnative" --no-window \
      --d3d8 "$installation" >"$log" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "with the host's VD_SHOT the program ended with status $status"
    [ -f "$scratch/host-shot.ppm" ] || fail "the host's own VD_SHOT wrote no shot"
    if ls "$scratch"/guest-shot.ppm* >/dev/null 2>&1; then fail "the guest's VD_SHOT was photographed into"; fi
    echo "environment program: the guest read, set and removed its own variables; the host's VD_SHOT alone shoots"
    ;;
  window)
    closer=$4
    title=$5
    vd_x_display
    export SDL_VIDEODRIVER=x11
    timeout 80 "$vdnative" --run "$installation" >"$log" 2>&1 &
    pid=$!
    "$closer" "$title" 60
    closed=$?
    wait "$pid"
    status=$?
    if [ "$closed" -eq 77 ]; then
      echo "SKIP: the X display $DISPLAY could not be opened"
      exit 77
    fi
    if [ "$closed" -ne 0 ]; then
      fail "no mapped window titled \"$title\" appeared on $DISPLAY"
    fi
    [ "$status" -eq 0 ] || fail "after the close the program ended with status $status (30..35 name the failing step)"
    if grep -q 'HIDDEN window' "$log" || ! grep -q 'win32_sdl: window .* on SDL video driver "x11"' "$log" ||
       ! grep -q 'the guest called ExitProcess(0)' "$log"; then
      fail "status 0 without a shown x11 window and the program's own ExitProcess(0)"
    fi
    echo "window program: closed from outside, WM_QUIT left the message loop, status 0"
    ;;
  touch_report)
    export SDL_VIDEODRIVER=dummy
    timeout 80 "$vdnative" --no-window --run "$installation" >"$log" 2>&1 &
    pid=$!
    wait_for_line 'win32_sdl: .*window [0-9]+x[0-9]+' 60 || fail "no window line within 60 s"
    kill -INT "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq 4 ] || fail "after SIGINT the run ended with status $status, not 4"
    line='no contact reached the port this run -- touch_controls=AUTO, source says not touch, gate never-seen, a window was present, and this host reports 0 touch device(s) and cannot produce touch. Nothing was dropped; nothing arrived'
    grep -qF "$line" "$log" || fail "no touch report sentence \"$line\""
    echo "touch report: status 4, no contact reached the port"
    ;;
  touch_tap)
    closer=$4
    title=$5
    vd_x_display 1920x1080
    export SDL_VIDEODRIVER=x11 SDL_MOUSE_TOUCH_EVENTS=1
    timeout 80 "$vdnative" --run "$installation" >"$log" 2>&1 &
    pid=$!
    "$closer" --tap 0.82,0.857 "$title" 60
    tapped=$?
    if [ "$tapped" -eq 77 ]; then
      kill -INT "$pid"
      wait "$pid"
      echo "SKIP: the X display $DISPLAY could not be opened or has no XTest"
      exit 77
    fi
    [ "$tapped" -eq 0 ] || { kill -INT "$pid"; wait "$pid"; fail "no mapped window titled \"$title\" to tap on $DISPLAY"; }
    # The press is published, then let go once the tap's up has come and the game read it:
    # waited for (the checks below say what is missing when a line never came).
    wait_for_line 'touch: first press of "a" published' 60 || true
    wait_for_line 'touch: first press of "a" released' 60 || true
    kill -INT "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq 4 ] || fail "after SIGINT the run ended with status $status, not 4"
    for line in 'DINPUT-PAD: attaching a SYNTHETIC gamepad because the on-screen touch controls publish through one' \
                'touch: first press of "a" published' \
                '2 contact event(s): 1 down, 0 moved, 1 up, 0 canceled' \
                'the touch pad was claimed for player one'; do
      if ! grep -qF "$line" "$log"; then
        echo "---- the run's touch, pad and window lines ----"
        grep -E '\[touch\]|touch:|DINPUT-PAD|win32' "$log" | grep -v '\[TRACE\]' | head -40
        fail "no \"$line\" in the log"
      fi
    done
    echo "touch tap: status 4, the tap on the menu pad's \"a\" was published through the synthetic pad"
    ;;
  *)
    echo "usage: run_program.sh udp|movie|code_writes|stack_overflow|environment|window|touch_report|touch_tap VDNATIVE INSTALLATION [CLOSE_WINDOW TITLE]"
    exit 2
    ;;
esac
exit 0
