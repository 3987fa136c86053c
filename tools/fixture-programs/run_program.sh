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
#   run_program.sh stack_overflow VDNATIVE INSTALLATION WHO
#       headless run of a program that recurses without end; the run must stop with status 3
#       and the stack-overflow report naming the thread WHO (an extended regular expression).
#   run_program.sh window VDNATIVE INSTALLATION CLOSE_WINDOW TITLE
#       a real window on an Xvfb of its own (or the X display in DISPLAY without Xvfb):
#       close_window closes the window titled TITLE from outside once it is mapped; the
#       program must then leave its message loop and end with status 0. Exit 77 (the
#       test skips) when there is neither an Xvfb nor an X display.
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
    if [ "$status" -ne 0 ]; then
      show_log "status $status"
      echo "FAIL: the program ended with status $status (10..22 name the failing WinSock step)"
      exit 1
    fi
    if ! grep -q 'WSAStartup(2.2) -> 0' "$log" || ! grep -q 'the guest called ExitProcess(0)' "$log"; then
      show_log "status 0"
      echo "FAIL: status 0 without the program's WSAStartup and its own ExitProcess(0)"
      exit 1
    fi
    echo "udp program: status 0, one datagram sent to itself and received"
    ;;
  movie)
    export SDL_VIDEODRIVER=dummy
    timeout 60 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then
      show_log "status $status"
      echo "FAIL: the movie program ended with status $status (80..90 name the failing step)"
      exit 1
    fi
    for line in 'loaded native MPEG-1/ADX SFD' 'at 320x240, 22050 Hz' \
                'native FMV: 60 video decoded / 60 displayed' 'the guest called ExitProcess(0)'; do
      if ! grep -qF "$line" "$log"; then
        show_log "status 0"
        echo "FAIL: no \"$line\" in the log"
        exit 1
      fi
    done
    if grep -q 'DEFERRING' "$log"; then
      show_log "status 0"
      echo "FAIL: the decoder rendezvous fell back to the spin"
      exit 1
    fi
    timeout 60 "$vdnative" --no-window --set native_fmv=0 --run "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -ne 81 ] || ! grep -q 'movie: guest SFD playback' "$log"; then
      show_log "status $status"
      echo "FAIL: with native_fmv=0 the program must stop at the load (81) after the guest playback line"
      exit 1
    fi
    echo "movie program: 60 frames played natively, the rendezvous waited for; the guest bodies answer 0"
    ;;
  code_writes)
    export SDL_VIDEODRIVER=dummy
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -ne 0 ]; then
      show_log "status $status"
      echo "FAIL: the program ended with status $status (40..50 name the code that ran stale)"
      exit 1
    fi
    if ! grep -q 'the guest called ExitProcess(0)' "$log" ||
       ! grep -Eq 'JIT code writes: [1-9][0-9]* guest store' "$log"; then
      show_log "status 0"
      echo "FAIL: status 0 without the program's own ExitProcess(0) and counted stores over its code"
      exit 1
    fi
    echo "code_writes program: status 0, every rewritten piece of code ran as written"
    ;;
  stack_overflow)
    who=$4
    export SDL_VIDEODRIVER=dummy
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -ne 3 ]; then
      show_log "status $status"
      echo "FAIL: the program ended with status $status, not 3 (60..63: the recursion or the thread came back)"
      exit 1
    fi
    if ! grep -Eq "\*\*\* stack overflow: $who ran off its stack 0x[0-9a-f]{8}-0x[0-9a-f]{8}" "$log"; then
      show_log "status 3"
      echo "FAIL: status 3 without the stack-overflow report naming $who"
      exit 1
    fi
    echo "stack_overflow program: status 3, the report names $who"
    ;;
  window)
    closer=$4
    title=$5
    xvfb_pid=
    if command -v Xvfb >/dev/null 2>&1; then
      # The server picks a free display itself and writes its number when it is ready, so
      # runs in parallel never race for one.
      Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
      xvfb_pid=$!
      trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
      for _ in $(seq 100); do
        [ -s "$scratch/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
      done
      if [ ! -s "$scratch/display" ]; then
        cat "$scratch/xvfb.log"
        echo "FAIL: Xvfb is installed but did not start"
        exit 1
      fi
      export DISPLAY=:$(head -n 1 "$scratch/display")
    elif [ -z "${DISPLAY:-}" ]; then
      echo "SKIP: no Xvfb and no X display"
      exit 77
    fi
    export SDL_VIDEODRIVER=x11
    timeout 40 "$vdnative" --run "$installation" >"$log" 2>&1 &
    pid=$!
    "$closer" "$title" 20
    closed=$?
    wait "$pid"
    status=$?
    if [ "$closed" -eq 77 ]; then
      echo "SKIP: the X display $DISPLAY could not be opened"
      exit 77
    fi
    if [ "$closed" -ne 0 ]; then
      show_log "status $status"
      echo "FAIL: no mapped window titled \"$title\" appeared on $DISPLAY"
      exit 1
    fi
    if [ "$status" -ne 0 ]; then
      show_log "status $status"
      echo "FAIL: after the close the program ended with status $status (30..35 name the failing step)"
      exit 1
    fi
    if grep -q 'HIDDEN window' "$log" || ! grep -q 'win32_sdl: window .* on SDL video driver "x11"' "$log" ||
       ! grep -q 'the guest called ExitProcess(0)' "$log"; then
      show_log "status 0"
      echo "FAIL: status 0 without a shown x11 window and the program's own ExitProcess(0)"
      exit 1
    fi
    echo "window program: closed from outside, WM_QUIT left the message loop, status 0"
    ;;
  *)
    echo "usage: run_program.sh udp|movie|window VDNATIVE INSTALLATION [CLOSE_WINDOW TITLE]"
    exit 2
    ;;
esac
exit 0
