#!/usr/bin/env bash
# Installs what is needed, builds, and runs vdnative on the installation given
# (or the one named by GAME_PC_DIR). Extra arguments go to vdnative.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/setup.sh" build
exec "$here/build/vdnative" "$@"
