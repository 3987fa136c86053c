#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in the normal build and once
# in the AddressSanitizer/UndefinedBehaviorSanitizer build (VD_TEST_SANITIZE=0 skips it).
# VD_WERROR=1 (as CI sets it) makes a compiler warning in src/ fail the build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
werror=()
if [ "${VD_WERROR:-0}" != 0 ]; then werror=(-DVD_WERROR=ON); fi
"$here/tools/setup.sh" build ${werror[@]+"${werror[@]}"}
(cd "$here/build" && ctest --output-on-failure -j "$jobs")
if [ "${VD_TEST_SANITIZE:-1}" != 0 ]; then
  "$here/tools/setup.sh" build-asan -DVD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug ${werror[@]+"${werror[@]}"}
  (cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
     UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
fi
