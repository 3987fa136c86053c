#!/bin/bash
# The boot modes end to end: the boot_modes program under vdnative with each boot mode in a
# scratch save folder's vdnative.conf. Arguments: vdnative, the boot_modes installation.
set -u
vdnative=$1 installation=$2
export VD_LAN_PRESENCE=0  # no test run announces itself on the local network
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
run() {  # mode, expected status, expected line (empty: no "BOOT MODE" line at all), trace
  local mode=$1 want=$2 line=$3 trace=${4:-}
  local dir=$scratch/$1$trace
  mkdir -p "$dir/home"
  printf 'boot.mode=%s\n' "$mode" >"$dir/vdnative.conf"
  env ${trace:+VD_BOOT_CMD_TRACE=1} HOME=$dir/home VD_SAVE_DIR=$dir SDL_VIDEODRIVER=dummy timeout 60 "$vdnative" \
    --no-window --run "$installation" >"$dir/log" 2>&1
  local status=$?
  if [ "$status" != "$want" ]; then
    echo "boot.mode=$mode: status $status, expected $want"; tail -20 "$dir/log"; fail=1; return
  fi
  if [ -z "$line" ]; then
    if grep -q 'BOOT MODE' "$dir/log"; then echo "boot.mode=$mode: unexpected BOOT MODE line"; fail=1; fi
  elif ! grep -qF "$line" "$dir/log"; then
    echo "boot.mode=$mode: missing \"$line\""; tail -20 "$dir/log"; fail=1
  fi
  if [ -n "$trace" ] && ! grep -qF 'BOOT CMD 1: "runscript menus/intro_normal"' "$dir/log"; then
    echo "boot.mode=$mode: the command trace is missing"; fail=1
  fi
  if [ -z "$trace" ] && grep -q 'BOOT CMD' "$dir/log"; then echo "boot.mode=$mode: untraced run traced"; fail=1; fi
  echo "boot.mode=$mode${trace:+ (traced)}: status $status"
}
run normal 10 ""
run menu 11 "BOOT MODE: skipping the introduction and opening the retail main menu."
run continue 11 "BOOT MODE: Continue was requested but no valid save exists; opening the retail main menu."
run menu 11 "BOOT MODE: skipping the introduction and opening the retail main menu." traced
exit $fail
