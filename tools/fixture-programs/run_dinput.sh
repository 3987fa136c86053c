#!/bin/bash
# Runs the DirectInput probe installation under vdnative, headless, and checks how it ended.
#   run_dinput.sh pad    VDNATIVE INSTALLATION
#       with the synthetic pad attached (virtual_pad=1): status 0, the pad connected in slot
#       0 and one pad offered to the program's GAMECTRL enumeration.
#   run_dinput.sh no-pad VDNATIVE INSTALLATION
#       without it: status 51 (no pad offered) after the empty enumeration was named.
# The run gets a scratch HOME and log directory and none of the caller's settings.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/run_common.sh" dinput VD_VIRTUAL_PAD VD_VIRTUAL_PAD_ID
export SDL_VIDEODRIVER=dummy

case $mode in
  pad)
    timeout 30 "$vdnative" --no-window --set virtual_pad=1 --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "status $status (50..59 name the failing DirectInput step)"
    grep -q 'DINPUT-PAD: pad 0 connected' "$log" || fail "status 0 without the synthetic pad in slot 0"
    grep -q 'offered 1 device(s)' "$log" || fail "status 0 without one pad offered"
    grep -q 'the guest called ExitProcess(0)' "$log" || fail "status 0 without the program's own ExitProcess(0)"
    echo "dinput probe: keyboard then mouse, one pad opened and read at rest, one keyboard object; status 0"
    ;;
  no-pad)
    timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 51 ] || fail "status $status, expected 51 (no pad offered)"
    grep -q 'found NO device to offer' "$log" || fail "status 51 without the empty enumeration named"
    echo "dinput probe without a pad: the empty enumeration named, status 51"
    ;;
  *)
    echo "usage: run_dinput.sh pad|no-pad VDNATIVE INSTALLATION"
    exit 2
    ;;
esac
exit 0
