#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in the normal build and once
# in the AddressSanitizer/UndefinedBehaviorSanitizer build (VD_TEST_SANITIZE=0 skips it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
"$here/tools/setup.sh" build
(cd "$here/build" && ctest --output-on-failure -j "$jobs")
if [ "${VD_TEST_SANITIZE:-1}" != 0 ]; then
  "$here/tools/setup.sh" build-asan -DVD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  (cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
     UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
fi
