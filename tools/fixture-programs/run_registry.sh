#!/bin/bash
# Runs the registry program (registry_writes.c) under vdnative and checks what it stored.
#   run_registry.sh bulk VDNATIVE INSTALLATION
#       headless run with a save directory of its own: status 0 (all 2000 values written
#       and read back), the end-of-run report counts 2001 writes and 2001 values now stored
#       (the program's 2000 and the display mode the start-up publishes), registry.txt holds
#       the 2000 lines and the journal was folded in and removed.
#   run_registry.sh full VDNATIVE INSTALLATION
#       the same run with its save directory on a 64 KiB tmpfs in a mount namespace of its
#       own: a write fails with ERROR_DISK_FULL, which the program reports as its status
#       (112) after reading back every value whose call had answered 0; the report says the
#       write was refused and names the value lost, and never says "now stored". Exit 77
#       (the test skips) where no tmpfs can be mounted; the store's unit tests cover a full
#       disk made by a file-size limit.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/run_common.sh" registry VD_SAVE_DIR
export SDL_VIDEODRIVER=dummy
saves=$scratch/saves
mkdir -p "$saves"
export VD_SAVE_DIR=$saves
key='HKEY_CURRENT_USER\Software\Vordo\Bulk'

case $mode in
  bulk)
    timeout 120 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the registry program ended with status $status (90..95 name the failing step)"
    grep -qF 'the guest called ExitProcess(0)' "$log" || fail "status 0 without the program's own ExitProcess(0)"
    grep -qE "advapi32: 2000 read\(s\) \(0 found nothing\), 2001 write\(s\); 2001 value\(s\) now stored in $saves/registry.txt" "$log" \
      || fail "the end-of-run report does not count 2001 writes and 2001 values stored"
    grep -qF 'Display|Resolution' "$saves/registry.txt" || fail "registry.txt holds no display mode"
    lines=$(grep -cF "$key|Value" "$saves/registry.txt")
    [ "$lines" -eq 2000 ] || fail "registry.txt holds $lines of the 2000 values"
    [ ! -e "$saves/registry.journal" ] || fail "the journal is left beside registry.txt after the exit's fold"
    echo "registry program: 2000 values written, read back and folded into registry.txt"
    ;;
  full)
    if ! unshare -m true 2>/dev/null; then
      echo "SKIP: no mount namespace can be made here"
      exit 77
    fi
    # The run in its own mount namespace, its save directory a 64 KiB tmpfs; status 77
    # from the shell when the tmpfs cannot be mounted.
    unshare -m --propagation private bash -c '
      mount -t tmpfs -o size=64k,mode=0700 tmpfs "$1" 2>/dev/null || exit 77
      exec timeout 120 "$2" --no-window --run "$3"' _ "$saves" "$vdnative" "$installation" >"$log" 2>&1
    status=$?
    if [ "$status" -eq 77 ] && ! grep -q 'vdnative' "$log"; then
      echo "SKIP: no tmpfs can be mounted here"
      exit 77
    fi
    [ "$status" -eq 112 ] || fail "the registry program ended with status $status, not 112 (ERROR_DISK_FULL; 90..95 name a failing step)"
    grep -qE "cannot write \"$(printf '%s' "$key" | sed 's/\\/\\\\/g')\|Value[0-9]+\" to \"$saves/registry.journal\" \(No space left on device\) -- the call fails with error 112 and the value is NOT stored" "$log" \
      || fail "no line naming the refused write"
    grep -qE "write\(s\) were refused by the disk \(No space left on device\) and failed; LOST \(not stored, their earlier values kept\): .*Value[0-9]+" "$log" \
      || fail "the end-of-run report does not name the value lost"
    if grep -qF 'now stored' "$log"; then
      fail "the end-of-run report says \"now stored\" after a refused write"
    fi
    echo "registry program on a full disk: the refused write failed with 112, the report names what was lost"
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
