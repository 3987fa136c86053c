#!/usr/bin/env bash
# hardening_cli.sh BINARY CASE GAME_DIR CASES_DIR LAUNCHER: one end-to-end check.
set -u
bin=$1
case_name=$2
game=$3
cases=$4
launch=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME="$scratch/config"
export VD_LOG_DIR="$scratch/logs"
export VD_SAVE_DIR="$scratch/saves"
export SDL_VIDEODRIVER=dummy
export VD_LAN_PRESENCE=0  # no test run announces itself on the local network
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG VD_HEARTBEAT VD_QUANTUM

fail() { echo "FAIL: $*"; exit 1; }
need_game() { [ -f "$game/Vordo.exe" ] || { echo "SKIP: no fixture installation at $game"; exit 77; }; }

# Runs the binary under a time limit; sets $status and $out (stdout and stderr).
run() {
  out=$(timeout 60 "$@" 2>&1)
  status=$?
  [ "$status" != 124 ] || fail "the run hung: $*"
}

case "$case_name" in
clean_run)
  need_game
  run "$bin" --no-window --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  errors=$(grep -c ':error\]' <<<"$out")
  [ "$errors" = 0 ] || fail "$errors error line(s) in a clean run: $(grep ':error\]' <<<"$out")"
  ;;
special_files)
  # A FIFO or a device where the host expects a file is refused, never opened blocking.
  mkdir -p "$scratch/install"
  mkfifo "$scratch/install/Vordo.exe"
  run "$bin" --no-window --run "$scratch/install"
  [ "$status" = 1 ] || fail "status $status, want 1: $out"
  grep -q "pe_map: cannot open $scratch/install/Vordo.exe: not a regular file" <<<"$out" || fail "$out"
  need_game
  mkdir -p "$XDG_CONFIG_HOME/vordo"
  mkfifo "$XDG_CONFIG_HOME/vordo/vdnative-runtime.conf"
  run "$bin" --no-window --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  grep -q "\[config:warn\] tarsel::cvar: $XDG_CONFIG_HOME/vordo/vdnative-runtime.conf: not read (not a regular file)" \
    <<<"$out" || fail "$out"
  ;;
endless_config)
  # A runtime configuration that is a link to an endless source is refused; a huge one is
  # read only in part, and its complaints are counted rather than all written.
  need_game
  mkdir -p "$XDG_CONFIG_HOME/vordo"
  conf="$XDG_CONFIG_HOME/vordo/vdnative-runtime.conf"
  ln -s /dev/zero "$conf"
  run "$bin" --no-window --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  grep -q "vdnative-runtime.conf: not read (not a regular file)" <<<"$out" || fail "$out"
  rm "$conf"
  yes "no equals sign on this line" | head -c $((6 << 20)) > "$conf"
  run "$bin" --no-window --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $(head -c 2000 <<<"$out")"
  # The size note is the first of the 20 complaints written.
  lines=$(grep -c "ignoring line without '='" <<<"$out")
  [ "$lines" = 19 ] || fail "$lines complaints written, want 19"
  grep -q "larger than 4 MiB; only the lines in its first 4 MiB are read" <<<"$out" || fail "no size note"
  grep -q "vdnative-runtime.conf: [0-9]* more complaint(s) about this file not shown" <<<"$out" || fail "no count"
  ;;
closed_pipe)
  # Standard output and error are a pipe whose reader is gone before the run starts (as
  # after "| head" has quit): every write fails, the run still ends normally.
  need_game
  status=$(python3 -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
print(subprocess.run(sys.argv[1:], stdout=w, stderr=w, timeout=60).returncode)' "$bin" --no-window --run "$game")
  [ "$status" = 0 ] || fail "status $status, want 0 (-13 is SIGPIPE)"
  log=$(ls "$VD_LOG_DIR"/vdnative-*.log) || fail "no run log"
  # The end-of-run reports, the last lines of a run, still reach the run log.
  grep -q "\] *guest heap: .* bytes in use, high-water" "$log" || fail "the run log stops early: $(tail -n 3 "$log")"
  ;;
sigusr1)
  # SIGUSR1 only sets the frame table's arming flag and says so; it never ends the run.
  need_game
  run "$launch" 10 "$bin" --no-window --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  grep -q "SIGUSR1 received (1 so far); the frame table's arming flag is set" <<<"$out" || fail "$out"
  ;;
bad_values)
  need_game
  # A negative value for a variable read as unsigned is refused and the default kept.
  run "$bin" --no-window --run --set quantum=-5 "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  grep -q "\[config:warn\] tarsel::cvar: '-5' is not a valid value for 'quantum'; keeping the previous one" <<<"$out" ||
    fail "$out"
  grep -q "preemption quantum set to 20000 JIT step(s)" <<<"$out" || fail "$out"
  ! grep -q "4294967291" <<<"$out" || fail "the negative value was taken: $out"
  # A heartbeat period that is no number: one line saying what the run does.
  VD_HEARTBEAT=banana run "$bin" --no-window --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  [ "$(grep -c '\[HB\] the liveness line is off (VD_HEARTBEAT=banana)' <<<"$out")" = 1 ] || fail "$out"
  ! grep -q "\[HB\] a liveness line every" <<<"$out" || fail "two outcomes logged: $out"
  ;;
stop_without_run_log)
  # A deliberate stop with no run log (the log directory cannot be made) still ends with
  # status 3 and the crash line on standard error.
  [ -f "$cases/small_exe/Vordo.exe" ] || { echo "SKIP: no start-up cases at $cases"; exit 77; }
  : > "$scratch/file"
  VD_LOG_DIR="$scratch/file/logs" run "$bin" --no-window --override-selftest "$cases/small_exe"
  [ "$status" = 3 ] || fail "status $status, want 3: $out"
  grep -q "run log: cannot create $scratch/file/logs" <<<"$out" || fail "$out"
  grep -q "\*\*\* CRASH SIGABRT (6)" <<<"$out" || fail "$out"
  ;;
d3d8_armed)
  # The host Direct3D 8 says once that it is armed, and nothing claims it is missing.
  need_game
  run "$bin" --no-window --d3d8 --run "$game"
  [ "$status" = 0 ] || fail "status $status, want 0: $out"
  armed=$(grep -c "\] d3d8: host Direct3D 8 armed on d3d8.dll!Direct3DCreate8" <<<"$out")
  [ "$armed" = 1 ] || fail "$armed armed lines, want 1: $out"
  if grep -q "has no host Direct3D 8" <<<"$out"; then fail "a line says Direct3D 8 is missing: $out"; fi
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS $case_name"
