#!/bin/bash
# Runs guests that send control where no code is, or whose code ends at the last byte of
# mapped memory, and checks that each run ends on the guest's side of the host.
#   run_wild.sh jumps VDNATIVE INSTALLATION
#       the wild_jumps program with call 0, call 0x50000000, push 0x60000000; ret and a call
#       into a released VirtualAlloc page: each run stops with status 3 and
#       "guest EIP <address> is not mapped" naming the address, never in host code.
#   run_wild.sh random VDNATIVE INSTALLATION FIRST COUNT
#       the wild_jumps program running 64 KiB of random bytes, seeds FIRST..FIRST+COUNT-1,
#       several runs at a time: each ends with status 3 and a stop line of the guest's side
#       (the engine's stop line, or a fault report whose host instruction lies in translated
#       code, which no loaded image holds), none with a fault in host code.
#   run_wild.sh code_end VDNATIVE INSTALLATION PROGRAM
#       the installation with PROGRAM (a make_code_end image) as its Vordo.exe: the loop
#       that ends at the image's end runs and the program ends as on a processor,
#       ExitProcess(165).
# The run gets a scratch HOME and log directory and none of the caller's installation or
# log settings.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/run_common.sh" wild WILD_JUMP
export SDL_VIDEODRIVER=dummy

# Where a run that ended with status 3 stopped: "guest" when its stop line is the guest's
# (the engine's stop, a refused guest pointer, or a fault in translated code), "host" when a
# fault report names a loaded image as the place of the fault or a sanitizer reports host
# code, else "none".
stop_side() {
  local run_log=$1
  if grep -q '\[HOST PC\] llvm-symbolizer' "$run_log" ||
     grep -q 'ERROR: AddressSanitizer\|: runtime error: ' "$run_log"; then
    echo host
  elif grep -q '\[engine:error\] ' "$run_log" || grep -q 'guest pointer 0x' "$run_log" ||
       grep -q '\[HOST PC\] 0x[0-9a-f]* (no loaded image holds it)' "$run_log"; then
    echo guest
  else
    echo none
  fi
}

case $mode in
  jumps)
    for spec in call0:00000000 call50000000:50000000 ret60000000:60000000 released:23400000; do
      what=${spec%%:*}
      address=${spec#*:}
      WILD_JUMP=$what timeout 30 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
      status=$?
      [ "$status" -eq 3 ] || fail "$what: the run ended with status $status, not 3 (90..93: the jump came back)"
      grep -q "\[engine:error\] guest EIP $address is not mapped" "$log" ||
        fail "$what: no \"guest EIP $address is not mapped\" stop line"
      [ "$(stop_side "$log")" = guest ] || fail "$what: the run stopped in host code"
      echo "$what: status 3, guest EIP $address is not mapped"
    done
    ;;
  random_one)
    # One seed (called by the random mode): prints "<seed> <status> <side>".
    seed=$4
    run_log=$5
    WILD_JUMP=random:$seed timeout 60 "$vdnative" --no-window --run "$installation" >"$run_log" 2>&1
    status=$?
    echo "$seed $status $(stop_side "$run_log")"
    trap - EXIT
    rm -rf "$scratch"
    ;;
  random)
    first=$4
    count=$5
    jobs=$(nproc 2>/dev/null || echo 4)
    [ "$jobs" -gt 8 ] && jobs=8
    mkdir -p "$scratch/runs"
    seq "$first" $((first + count - 1)) |
      xargs -P "$jobs" -I{} bash "$0" random_one "$vdnative" "$installation" {} "$scratch/runs/{}.log" \
      >"$scratch/results"
    [ "$(wc -l <"$scratch/results")" -eq "$count" ] || fail "only $(wc -l <"$scratch/results") of $count seeds ran"
    bad=$(awk '$2 != 3 || $3 != "guest"' "$scratch/results" | sort -n)
    if [ -n "$bad" ]; then
      seed=$(echo "$bad" | head -n 1 | cut -d' ' -f1)
      cp "$scratch/runs/$seed.log" "$log"
      echo "seeds that did not stop on the guest's side with status 3 (seed, status, side):"
      echo "$bad"
      fail "random code escaped to the host (the log of seed $seed follows above)"
    fi
    echo "random code: $count seeds, each stopped with status 3 on the guest's side"
    awk '{print $3}' "$scratch/results" | sort | uniq -c
    ;;
  code_end)
    program=$4
    copy=$scratch/installation
    cp -r "$installation" "$copy"
    cp "$program" "$copy/Vordo.exe"
    timeout 30 "$vdnative" --no-window --run "$copy" >"$log" 2>&1
    status=$?
    [ "$status" -eq 165 ] || fail "$(basename "$program"): the program ended with status $status, not 165"
    grep -q 'the guest called ExitProcess(165)' "$log" || fail "status 165 without the program's own ExitProcess(165)"
    echo "$(basename "$program"): ran to its end, ExitProcess(165)"
    ;;
  *)
    echo "usage: run_wild.sh jumps|random|code_end VDNATIVE INSTALLATION [...]"
    exit 2
    ;;
esac
exit 0
