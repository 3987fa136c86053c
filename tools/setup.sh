#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and
# builds one build tree.
#   tools/setup.sh [--target NAME]... BUILD_DIR [extra cmake arguments...]
# The tree is configured when it is not yet, or when cmake arguments are given; a configured
# tree configures itself again when a CMakeLists.txt or *.cmake file changes. Without
# --target everything is built (tests included), else only the named targets.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
targets=()
while [ $# -gt 0 ] && [ "$1" = --target ]; do
  [ $# -ge 2 ] || { echo "setup: --target needs a target name" >&2; exit 2; }
  targets+=(--target "$2")
  shift 2
done
build=${1:-build}
shift || true

missing=()
while read -r pkg; do
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < "$here/tools/packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$here/$build"
if [ $# -gt 0 ] || [ ! -f "$here/$build/CMakeCache.txt" ] || [ ! -f "$here/$build/build.ninja" ]; then
  cmake -S "$here" -B "$here/$build" -G Ninja "$@" > "$here/$build/configure.log" 2>&1 || {
    cat "$here/$build/configure.log"; exit 1; }
fi
cmake --build "$here/$build" --parallel "$(nproc)" ${targets[@]+"${targets[@]}"}
