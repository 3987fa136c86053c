#!/bin/bash
# VD_SAVE_TRACE=0 leaves the thirteen trace overrides unregistered, and the look-alike game
# still runs to its end. Arguments: vdnative, the fixture game folder.
set -u
vdnative=$1 game=$2
export VD_LAN_PRESENCE=0  # no test run announces itself on the local network
live() { "$@" 2>&1 | sed -n 's/.* \([0-9][0-9]*\) registered override(s) are live in this build\./\1/p'; }
on=$(live "$vdnative" --no-window --override-selftest "$game")
off=$(VD_SAVE_TRACE=0 live "$vdnative" --no-window --override-selftest "$game")
zero_zero=$(VD_SAVE_TRACE=00 live "$vdnative" --no-window --override-selftest "$game")
echo "live overrides: traced $on, VD_SAVE_TRACE=0 $off, VD_SAVE_TRACE=00 $zero_zero"
[ -n "$on" ] && [ -n "$off" ] || { echo "no override count in the self-test's output"; exit 1; }
[ $((on - off)) -eq 13 ] || { echo "expected 13 overrides fewer"; exit 1; }
[ "$zero_zero" = "$on" ] || { echo "\"00\" must leave the trace on"; exit 1; }
out=$("$vdnative" --no-window --run "$game" 2>&1)
grep -q 'run: returned eax=0x000000be' <<<"$out" || { echo "$out" | tail -20; echo "the fixture game did not return 0xbe"; exit 1; }
echo ok
