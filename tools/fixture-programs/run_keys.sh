#!/bin/bash
# Runs the key-waiting installation under vdnative, headless, with keys injected from outside.
#   run_keys.sh script VDNATIVE INSTALLATION
#       VD_INPUT_SCRIPT presses Return at 0.5 s and Escape at 1.0 s, the run recorded to a
#       file: status 0, both INJECTING lines, and a recording from the session line to the
#       end line with Return and later Escape down.
#   run_keys.sh fifo VDNATIVE INSTALLATION
#       "Ret", "urn\n" and "Escape\n" written to the FIFO named by VD_INPUT_FIFO while the
#       program waits: status 0, the FIFO OPEN and exactly one Return pressed, from the FIFO.
#   run_keys.sh unbounded VDNATIVE INSTALLATION
#       VD_INPUT_SCRIPT presses Return at 2 s and Escape at 4 s. With --unbounded the
#       program's 5 ms sleeps, with no other guest thread to run, are skipped: status 0, the
#       clock report counts every idle wait skipped but those that had expired first, the 4 s
#       of guest time are the real time plus the skipped time, and the guest clock runs
#       ahead of real time by what was skipped. Without it the same run sleeps for real:
#       at least 4 s of wall time, and the report counts idle waits slept through.
#   run_keys.sh not_keys VDNATIVE INSTALLATION
#       VD_INPUT_FIFO naming /dev/zero, /dev/urandom, a directory, a missing path and a FIFO of
#       noise, each run ended by the script's keys: status 0, one line saying why, a small log.
#   run_keys.sh full VDNATIVE INSTALLATION
#       recording asked for into /dev/full: the run is refused with status 2.
# The run gets a scratch HOME and log directory and none of the caller's settings.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/run_common.sh" keys VD_INPUT_SCRIPT VD_INPUT_FIFO
export SDL_VIDEODRIVER=dummy
writer=
trap '[ -n "$writer" ] && kill "$writer" 2>/dev/null; rm -rf "$scratch"' EXIT

case $mode in
  script)
    rec=$scratch/rec.jsonl
    VD_INPUT_SCRIPT='0.5:Return 1.0+300:Escape' timeout 60 "$vdnative" --no-window --record-input="$rec" \
      --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "status $status (60..62 name the step that waited in vain)"
    grep -q 'INJECTING "Return" (DIK 0x1c)' "$log" || fail "no INJECTING line for Return"
    grep -q 'INJECTING "Escape" (DIK 0x01)' "$log" || fail "no INJECTING line for Escape"
    [ -s "$rec" ] || fail "no recording at $rec"
    head -n 1 "$rec" | grep -q '^{"type":"session","version":1,"pid":[0-9]*,"clock":"guest_seconds",' ||
      fail "the recording does not start with the session line: $(head -n 1 "$rec")"
    return_at=$(grep -n '"type":"keyboard".*"down_dik":\[28\]' "$rec" | head -n 1 | cut -d: -f1)
    escape_at=$(grep -n '"type":"keyboard".*"down_dik":\[1\]' "$rec" | tail -n 1 | cut -d: -f1)
    [ -n "$return_at" ] || fail "no keyboard line with Return down"
    [ -n "$escape_at" ] && [ "$escape_at" -gt "$return_at" ] || fail "no keyboard line with Escape down after Return"
    changes=$(($(wc -l <"$rec") - 2))
    last=$(tail -n 1 "$rec")
    [ "$last" = "{\"type\":\"end\",\"events\":$changes}" ] || fail "the last line is '$last', expected $changes events"
    echo "keys by script: status 0, Return and Escape injected, $changes change line(s) recorded"
    ;;
  fifo)
    fifo=$scratch/keys
    mkfifo "$fifo" || fail "mkfifo $fifo"
    # The writer's open waits until vdnative opens the FIFO at the program's first read.
    (
      exec 3>"$fifo"
      printf 'Ret' >&3
      sleep 0.3
      printf 'urn\n' >&3
      sleep 0.6
      printf 'Escape\n' >&3
    ) &
    writer=$!
    VD_INPUT_FIFO=$fifo timeout 60 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "status $status (60..62 name the step that waited in vain)"
    grep -q "VD_INPUT_FIFO=$fifo is OPEN" "$log" || fail "the FIFO was not said to be OPEN"
    returns=$(grep -c 'INJECTING "Return" (DIK 0x1c)' "$log")
    [ "$returns" -eq 1 ] || fail "$returns INJECTING lines for Return, expected exactly one"
    grep 'INJECTING "Return" (DIK 0x1c)' "$log" | grep -q '\[fifo\]' || fail "the Return press is not tagged [fifo]"
    echo "keys by FIFO: status 0, a name split across writes pressed Return once, then Escape"
    ;;
  unbounded)
    script='2.0:Return 4.0:Escape'
    VD_INPUT_SCRIPT=$script timeout 60 "$vdnative" --no-window --unbounded --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "--unbounded: status $status (60..62 name the step that waited in vain)"
    report=$(grep -o 'clock: UNBOUNDED\. [0-9]* of [0-9]* idle wait(s) skipped, [0-9.]*s of guest time' "$log")
    [ -n "$report" ] || fail "--unbounded: no UNBOUNDED clock report"
    read -r skips idles skipped_s <<<"$(sed -E 's/.*UNBOUNDED\. ([0-9]+) of ([0-9]+) idle.*skipped, ([0-9.]+)s of.*/\1 \2 \3/' <<<"$report")"
    [ "$skips" -gt 0 ] || fail "--unbounded: $skips of $idles idle wait(s) skipped"
    expired=$(grep -oE '[0-9]+ wait\(s\) had already expired' "$log" | head -n 1 | cut -d' ' -f1)
    [ -n "$expired" ] && [ $((skips + expired)) -eq "$idles" ] ||
      fail "--unbounded: $skips of $idles idle wait(s) skipped and ${expired:-no} expired; the others were slept"
    elapsed=$(grep -oE '[0-9.]+s real elapsed, [0-9.]+s guest elapsed' "$log" | head -n 1)
    read -r real guest <<<"$(sed -E 's/([0-9.]+)s real elapsed, ([0-9.]+)s guest.*/\1 \2/' <<<"$elapsed")"
    [ -n "$guest" ] || fail "--unbounded: no real and guest elapsed times in the report"
    # The figures are rounded to a tenth; how much of the 4 s was real time depends on the
    # machine, but whatever was not real was skipped, and the guest's lead is the skip.
    awk -v r="$real" -v g="$guest" -v s="$skipped_s" \
        'BEGIN { exit !(g >= 4.0 && s >= 4.0 - r - 0.15 && g - r >= s - 0.15 && g - r <= s + 0.15) }' ||
      fail "--unbounded: ${real}s real, ${guest}s guest elapsed, ${skipped_s}s skipped; the guest clock did not run ahead by the skip"
    grep -q 'INJECTING "Escape" (DIK 0x01)' "$log" || fail "--unbounded: no INJECTING line for Escape"
    start=$(date +%s%N)
    VD_INPUT_SCRIPT=$script timeout 60 "$vdnative" --no-window --run "$installation" >"$log" 2>&1
    status=$?
    wall_ms=$((($(date +%s%N) - start) / 1000000))
    [ "$status" -eq 0 ] || fail "without --unbounded: status $status"
    [ "$wall_ms" -ge 4000 ] || fail "without --unbounded the run took ${wall_ms} ms, under the script's 4 s"
    grep -Eq 'clock: wall-clock paced \(unbounded mode OFF\)\. The scheduler went idle [1-9][0-9]* time' "$log" ||
      fail "without --unbounded: the report counts no idle wait slept through"
    echo "keys with --unbounded: $skips of $idles idle wait(s) skipped (${skipped_s}s), ${real}s real for ${guest}s guest; without it ${wall_ms} ms"
    ;;
  not_keys)
    # What is no list of key names never floods the log: a device, a directory and a missing
    # path get one line saying why, a FIFO of noise is given up after 4 KiB; the script's
    # keys still end the program.
    mkdir "$scratch/dir"
    noise=$scratch/noise
    mkfifo "$noise" || fail "mkfifo $noise"
    (head -c 1048576 /dev/urandom >"$noise") &
    writer=$!
    for named in /dev/zero /dev/urandom "$scratch/dir" "$scratch/missing" "$noise"; do
      VD_INPUT_FIFO=$named VD_INPUT_SCRIPT='0.5:Return 1.0+300:Escape' timeout 60 "$vdnative" --no-window \
        --run "$installation" >"$log" 2>&1
      status=$?
      [ "$status" -eq 0 ] || fail "VD_INPUT_FIFO=$named: status $status (60..62 name the step that waited in vain)"
      size=$(wc -c <"$log")
      [ "$size" -lt 1048576 ] || fail "VD_INPUT_FIFO=$named: $size bytes of output"
      case $named in
        /dev/*) want="VD_INPUT_FIFO=$named is a character device; it is not read." ;;
        */dir) want="VD_INPUT_FIFO=$named is a directory; it is not read." ;;
        */missing) want="VD_INPUT_FIFO=$named does not exist (yet); it is looked for again every second." ;;
        *) want="VD_INPUT_FIFO=$named brought no key name in 4096 bytes" ;;
      esac
      lines=$(grep -cF "$want" "$log")
      [ "$lines" -eq 1 ] || fail "VD_INPUT_FIFO=$named: $lines line(s) \"$want\", expected one"
    done
    echo "not key names: devices, a directory and a missing path said once; a FIFO of noise given up"
    ;;
  full)
    timeout 60 "$vdnative" --no-window --record-input=/dev/full --run "$installation" >"$log" 2>&1
    status=$?
    [ "$status" -eq 2 ] || fail "status $status, expected 2 (an unrecorded run refused)"
    grep -q 'REFUSING an unrecorded run' "$log" || fail "status 2 without the refusal"
    echo "recording into /dev/full: the run is refused with status 2"
    ;;
  *)
    echo "usage: run_keys.sh script|fifo|unbounded|not_keys|full VDNATIVE INSTALLATION"
    exit 2
    ;;
esac
exit 0
