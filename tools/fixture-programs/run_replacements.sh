#!/usr/bin/env bash
# Runs the `replacements` case: once without switches, then once per verify switch given as
# NAME=LINE, where LINE is a fragment the run must log (its confirmation line; empty: none is
# asked for). Every run must exit 0 and log no "disagrees" or "diverged" line.
# Usage: run_replacements.sh VDNATIVE CASE_DIRECTORY [NAME=LINE...]
set -u
vd=$1
dir=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run() {
  "$vd" --no-window --run "$dir" "$@" >"$log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 30 "$log"
    echo "replacements ${*:-without switches}: exit status $rc"
    exit 1
  fi
  if grep -E "disagrees|diverged" "$log"; then
    echo "replacements ${*:-without switches}: a native answer differed from the guest body"
    exit 1
  fi
}

run
echo "replacements without switches: exit 0"
for pair in "$@"; do
  name=${pair%%=*}
  line=${pair#*=}
  run --set "$name=1"
  if [ -z "$line" ]; then
    echo "replacements --set $name=1: exit 0"
    continue
  fi
  if ! grep -qF -- "$line" "$log"; then
    tail -n 30 "$log"
    echo "replacements --set $name=1: no line with \"$line\""
    exit 1
  fi
  echo "replacements --set $name=1: exit 0, $(grep -cF -- "$line" "$log") confirmation line(s)"
done
