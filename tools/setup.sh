#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and
# builds one build tree. Usage: tools/setup.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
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
cmake -S "$here" -B "$here/$build" -G Ninja "$@" > "$here/$build/configure.log" 2>&1 || {
  cat "$here/$build/configure.log"; exit 1; }
cmake --build "$here/$build" --parallel "$(nproc)"
