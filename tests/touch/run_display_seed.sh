#!/bin/bash
# Runs the look-alike game twice without a window on one fresh save directory:
#   run_display_seed.sh VDNATIVE INSTALLATION
# The first run must publish the configured 1280x720 into the game's registry value, the
# second must find it there already.
set -u
vdnative=$1
installation=$2
source "$(dirname "$0")/../../tools/fixture-programs/run_common.sh" display-seed VD_SAVE_DIR
export VD_SAVE_DIR=$scratch/save
mkdir -p "$VD_SAVE_DIR"
expect() {
  timeout 60 "$vdnative" --no-window "$installation" >"$log" 2>&1
  status=$?
  grep -qF -- "$1" "$log" || fail "the log has no \"$1\""
}
expect "DISPLAY SEED: published video 1280x720 against retail Display\\Resolution; the runtime settings-load bridge will verify the parsed value."
expect "DISPLAY SEED: no change needed for video 1280x720"
echo "display seed: published on the first run, no change needed on the second"
exit 0
