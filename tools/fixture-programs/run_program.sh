#!/bin/bash
# Runs one fixture program installation under vdnative and checks how it ended.
#   run_program.sh udp    VDNATIVE INSTALLATION
#       headless run; the program must end with its own ExitProcess(0), which it calls only
#       when its datagram came back intact.
#   run_program.sh window VDNATIVE INSTALLATION CLOSE_WINDOW TITLE
#       a real window under Xvfb (or the X display in DISPLAY when there is no Xvfb):
#       close_window closes the window titled TITLE from outside once it is mapped; the
#       program must then leave its message loop and end with status 0. Exit 77 (the
#       test skips) when there is neither an Xvfb nor an X display.
# The run gets a scratch HOME and log directory and none of the caller's installation or
# log settings.
set -u
mode=$1
vdnative=$2
installation=$3
scratch=$(mktemp -d /tmp/vd-program-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG APPDATA
export HOME=$scratch VD_LOG_DIR=$scratch/logs SDL_AUDIODRIVER=dummy
log=$scratch/run.log

show_log() {
  echo "---- vdnative output ($1) ----"
  tail -n 60 "$log"
}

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
  window)
    closer=$4
    title=$5
    if [ "${VD_PROGRAM_INNER:-}" != 1 ]; then
      if command -v xvfb-run >/dev/null 2>&1; then
        VD_PROGRAM_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$@"
        exit $?
      fi
      if [ -z "${DISPLAY:-}" ]; then
        echo "SKIP: no Xvfb and no X display"
        exit 77
      fi
    fi
    export SDL_VIDEODRIVER=x11
    timeout 40 "$vdnative" --run "$installation" >"$log" 2>&1 &
    pid=$!
    "$closer" "$title" 20
    closed=$?
    wait "$pid"
    status=$?
    if [ "$closed" -eq 77 ]; then
      echo "SKIP: the X display could not be opened"
      exit 77
    fi
    if [ "$closed" -ne 0 ]; then
      show_log "status $status"
      echo "FAIL: no mapped window titled \"$title\" appeared"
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
    echo "usage: run_program.sh udp|window VDNATIVE INSTALLATION [CLOSE_WINDOW TITLE]"
    exit 2
    ;;
esac
exit 0
