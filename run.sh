#!/usr/bin/env bash
# Installs what is needed, builds, and runs vdnative on the installation given (or the one
# named by GAME_PC_DIR). Without either it runs on the look-alike installation the build
# makes (build/fixture-game). Extra arguments go to vdnative.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/setup.sh" build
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
exec "$here/build/vdnative" "$@"
