#!/usr/bin/env bash
# Installs what is needed, builds what a run needs (vdnative and the look-alike installation;
# ./test.sh builds the rest, tests included), and runs vdnative on the installation given (or
# the one named by GAME_PC_DIR). Without either it runs on the look-alike installation the
# build makes (build/fixture-game). Extra arguments go to vdnative. The last line says how
# the run ended; run.sh exits with vdnative's status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/setup.sh" --target vdnative --target fixture_game build
given=0
skip=0
for arg in "$@"; do
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  case "$arg" in
  --set | --env) skip=1 ;;  # their NAME=VALUE follows as its own argument
  -*) ;;
  *) given=1 ;;
  esac
done
if [ "$given" = 0 ] && [ -z "${GAME_PC_DIR:-}" ]; then
  export GAME_PC_DIR="$here/build/fixture-game"
  echo "run.sh: no installation given; running on the look-alike installation $GAME_PC_DIR"
fi

# The meaning of an exit status (README, "Exit statuses").
meaning() {
  case $1 in
  0) echo "success" ;;
  1) echo "failure" ;;
  2) echo "refused or bad usage" ;;
  3) echo "abort, a crash report is written" ;;
  4) echo "interrupted" ;;
  77) echo "nothing to run" ;;
  *)
    if [ "$1" -gt 128 ] && [ "$1" -lt 160 ]; then
      echo "ended by signal $(($1 - 128)) ($(kill -l "$(($1 - 128))" 2>/dev/null || echo unknown))"
    else
      echo "not one of vdnative's own statuses"
    fi
    ;;
  esac
}

# Not exec'd, so that the status line comes last. An interrupt from the terminal reaches
# vdnative too (the same process group); it ends with status 4 and the shell goes on here.
status=0
"$here/build/vdnative" "$@" || status=$?
echo "run.sh: vdnative exited with status $status ($(meaning "$status"))"
exit "$status"
