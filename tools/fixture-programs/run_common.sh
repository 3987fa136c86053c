# Sourced by the run_*.sh scripts: the arguments every one takes, a scratch HOME and log
# directory removed at exit, none of the caller's installation, log or listed settings, and
# the failure report.
#   source "$(dirname "$0")/run_common.sh" NAME [VARIABLE...]
# sets scratch and log, and unsets each VARIABLE given.
vd_name=$1
shift
scratch=$(mktemp -d "/tmp/vd-$vd_name-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG APPDATA "$@"
export HOME=$scratch VD_LOG_DIR=$scratch/logs SDL_AUDIODRIVER=dummy
# No run of a test announces itself on the local network.
export VD_LAN_PRESENCE=0
log=$scratch/run.log

# The log's tail and the reason, with the run's status when there was one.
fail() {
  echo "---- vdnative output${status:+ (status $status)} ----"
  tail -n 60 "$log"
  echo "FAIL: $1"
  exit 1
}

# A display for a windowed run: an Xvfb of the run's own (it picks a free display and
# writes its number when ready, so parallel runs never race for one; its screen is
# WIDTHxHEIGHT, 1024x768 unless given), else the X display in DISPLAY; without either the
# script exits 77 (the test skips).
#   vd_x_display [WIDTHxHEIGHT]
vd_x_display() {
  local screen=${1:-1024x768}
  if command -v Xvfb >/dev/null 2>&1; then
    Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
    for _ in $(seq 600); do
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
}

# Waits until the log holds a line matching the extended regular expression, at most
# SECONDS; 1 when it did not appear in time.
#   wait_for_line REGEX SECONDS
wait_for_line() {
  local tries=$(( $2 * 10 ))
  for _ in $(seq "$tries"); do
    grep -Eq "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
