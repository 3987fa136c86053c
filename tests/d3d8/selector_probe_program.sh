#!/bin/bash
# Runs the d3d8 frames program headless with the selector probe armed on 2x2 textures:
#   selector_probe_program.sh VDNATIVE INSTALLATION
# The run must end with status 0 with the engine's matrix routines hooked (they resolve in the
# look-alike modules). When the program draws, the probe's file starts with the meta line
# (version 13) and holds candidates of texture width 2, each followed by its result line with
# accepted true; a program that draws nothing leaves no file, since the probe starts at the
# first draw.
set -u
vdnative=$1
installation=$2
scratch=$(mktemp -d /tmp/vd-selector-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG VD_SHOT VD_SHOT_EVERY VD_SHOT_KEEP VD_MAX_FRAMES VD_SELECTOR_PROBE \
  VD_SELECTOR_TEXTURE
export HOME=$scratch VD_LOG_DIR=$scratch/logs SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy
log=$scratch/run.log

fail() {
  echo "---- vdnative output ----"
  tail -n 60 "$log"
  echo "FAIL: $1"
  exit 1
}

(cd "$scratch" && VD_SELECTOR_PROBE=p.jsonl VD_SELECTOR_TEXTURE=2x2 timeout 60 "$vdnative" --no-window --d3d8 \
  "$installation" >"$log" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
grep -q "selector probe: the engine's matrix set, attribute set, multiply, copy and transform set are hooked" "$log" ||
  fail "the engine hooks were not registered"
draws=$(sed -n 's/.*d3d8: [0-9]* scene(s) begun, [0-9]* clear(s), \([0-9]*\) draw(s).*/\1/p' "$log" | tail -n 1)
[ -n "$draws" ] || fail "the device report gives no draw count"
if [ "$draws" -eq 0 ]; then
  [ ! -e "$scratch/p.jsonl" ] || fail "a run without draws wrote $(wc -l <"$scratch/p.jsonl") probe line(s)"
  echo "selector probe: status 0, hooks registered; the program drew nothing, so no evidence file"
  exit 0
fi
[ -f "$scratch/p.jsonl" ] || fail "$draws draw(s) and no probe file"
python3 - "$scratch/p.jsonl" <<'PY' || fail "the probe file is not what the run drew"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines and lines[0]["event"] == "meta" and lines[0]["version"] == 13, lines[:1]
assert lines[0]["target"] == "texture-dimensions" and lines[0]["texture_width"] == 2, lines[0]
rest = lines[1:]
assert rest, "no candidate line"
assert len(rest) % 2 == 0, "a candidate without its result"
for c, r in zip(rest[0::2], rest[1::2]):
    assert c["event"] == "candidate" and c["texture_width"] == 2 and c["texture_height"] == 2, c
    assert r["event"] == "result" and (r["frame"], r["order"]) == (c["frame"], c["order"]), (c, r)
    assert r["accepted"] is True, r
print("selector probe:", len(rest) // 2, "candidate(s), each built")
PY
