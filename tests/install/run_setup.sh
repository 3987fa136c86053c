#!/bin/bash
# The first-run setup of a packaged product as a user meets it.
#   run_setup.sh close VDNATIVE CLOSE_WINDOW
#       an empty user data directory: `vdnative --appimage` opens "Vordo Saga II setup" on an
#       Xvfb of its own; closed from outside it ends with status 0 and the "no PC installation"
#       line. Exit 77 (skip) without Xvfb and X display.
#   run_setup.sh remembered VDNATIVE INSTALLATION
#       "install-path.txt" names a complete copy of the look-alike installation:
#       `vdnative --appimage --no-window` runs it as a direct run does (status 0), and the
#       file is not rewritten.
set -u
case_name=$1
bin=$2
third=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/fixture-programs/run_common.sh" setup XDG_CONFIG_HOME VD_UI_RESOURCE_DIR
fail() { echo "FAIL: $*"; [ -f "$scratch/out" ] && tail -n 30 "$scratch/out"; exit 1; }
export XDG_CONFIG_HOME=$scratch/config
mkdir -p "$XDG_CONFIG_HOME"
cd "$scratch" || exit 1

case "$case_name" in
close)
  closer=$third
  vd_x_display
  export SDL_VIDEODRIVER=x11
  # Generous deadlines: on a machine busy with other jobs the window can take many seconds.
  timeout 100 "$bin" --appimage >"$scratch/out" 2>&1 &
  pid=$!
  "$closer" "Vordo Saga II setup" 80
  closed=$?
  wait "$pid"
  status=$?
  [ "$closed" -eq 77 ] && { echo "SKIP: the X display $DISPLAY could not be opened"; exit 77; }
  [ "$closed" -eq 0 ] || fail "no window titled \"Vordo Saga II setup\" appeared"
  [ "$status" -eq 0 ] || fail "status $status after the close, want 0"
  grep -q 'vdnative: no PC installation was selected; exiting.' "$scratch/out" || fail "no exit line"
  [ -e "$XDG_CONFIG_HOME/vordo/install-path.txt" ] && fail "install-path.txt was written"
  ;;
remembered)
  installation=$third
  game=$scratch/game
  mkdir -p "$game"
  cp -r "$installation"/. "$game"/
  for f in build.ini vordo.ini Actors/0000.QVB Conversations/1_deadzone2_0040.XMLB Data/common_ents.XMLB \
           Dialogs/standard_ok.XMLB HUD/hud_head_0000.QVB Maps/Act0/tutorial/tutorial1.QVB Movies/cine01.XMLB \
           Packages/generated/characters/vesko_0101.PKGB \
           Scripts/act0/tutorial/tutorial1/1stspscr_set_invisible_f.PY Sounds/badaudio.wav \
           Textures/alphagrit.QVB UI/fonts/fonts.XMLB; do
    [ -e "$game/$f" ] && continue
    mkdir -p "$(dirname "$game/$f")"
    echo "stand-in" >"$game/$f"
  done
  mkdir -p "$XDG_CONFIG_HOME/vordo"
  printf '%s\n' "$game" >"$XDG_CONFIG_HOME/vordo/install-path.txt"
  before=$(stat -c %Y.%s "$XDG_CONFIG_HOME/vordo/install-path.txt")
  export SDL_VIDEODRIVER=dummy
  timeout 60 "$bin" --no-window "$game" >"$scratch/direct" 2>&1
  direct=$?
  timeout 60 "$bin" --appimage --no-window >"$scratch/out" 2>&1
  status=$?
  [ "$status" -eq "$direct" ] || fail "status $status, a direct run ends with $direct"
  [ "$status" -eq 0 ] || fail "status $status, want 0"
  grep -q "no PC installation" "$scratch/out" && fail "the setup ran"
  grep -q "Vordo.exe" "$scratch/out" || fail "the run did not load the installation's Vordo.exe"
  after=$(stat -c %Y.%s "$XDG_CONFIG_HOME/vordo/install-path.txt")
  [ "$before" = "$after" ] || fail "install-path.txt was rewritten"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
[ -n "${VD_SETUP_SHOW:-}" ] && cat "$scratch/out"
echo "ok: $case_name"
