#!/bin/bash
# Drives the key-waiting installation through the control console's input, host-UI, JSON,
# console and script routes, headless, from a scratch working directory.
#   run_routes_program.sh VDNATIVE INSTALLATION FIXTURE_SCRIPTS
# Every answer is compared with the one the route gives in a run without the game; the run
# ends, with status 0, when /key presses Escape.
set -u
vdnative=$1
installation=$2
source "$3/run_common.sh" routes VD_INPUT_SCRIPT VD_INPUT_FIFO
export SDL_VIDEODRIVER=dummy VD_LAN_PRESENCE=0
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

# GET a path: sets code and body (without its last line feed).
get() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$port" || { code=0; body=; return; }
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$1" "$port" >&3
  reply=$(cat <&3)
  exec 3<&-
  code=$(printf '%s' "$reply" | head -n 1 | cut -d' ' -f2)
  body=${reply#*$'\r\n\r\n'}
}

# expect PATH CODE [TEXT]: the status, and the body holding TEXT.
expect() {
  get "$1"
  [ "$code" = "$2" ] || fail "$1 answered $code, expected $2: $body"
  if [ $# -ge 3 ]; then
    case $body in *"$3"*) ;; *) fail "$1 answered '$body', which does not hold '$3'" ;; esac
  fi
}

started=
for attempt in 1 2 3; do
  port=$((20000 + (RANDOM * 7 + $$ + attempt * 997) % 40000))
  timeout 110 "$vdnative" --no-window --control="$port" --run "$installation" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    grep -q "this build has no live session" "$log" && kill "$pid" 2>/dev/null && break
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then started=1; break; fi
    sleep 0.05
  done
  [ -n "$started" ] && break
  wait "$pid"
  pid=
  if grep -q "this build has no live session" "$log"; then
    echo "SKIP: this build has no live session, so a run with a console is refused"
    exit 77
  fi
done
[ -n "$started" ] || fail "the control console did not come up"

expect "/key?name=Return" 200 'pressed "Return" for 0.30s at frame 0'
expect "/key" 400 "no key named. Use /key?name=Return[&hold=0.3]."
expect "/key?name=Nope" 409
[ -n "$body" ] || fail "/key?name=Nope gave no reason"
for path in "/key?name=A&hold=inf" "/pad?button=a&value=inf" "/touch?x=nan&y=0.5" "/assignment?player=5"; do
  expect "$path" 400
done
expect "/pad?button=a" 409 "this run has no synthetic pad to press"
expect "/touch?x=0.5&y=0.5&phase=cancel" 409 "NOTHING routed it"
expect "/assignment?player=2&clear=1" 200 "player 2: session assignment cleared"
expect "/controls" 200 "the overlay is drawing no control at this moment."
expect "/ui/key?name=F3" 200 'pushed host "F3" (down and up) at frame 0'
expect "/ui/key?name=NoSuchKey" 400 'SDL does not know a key named "NoSuchKey".'
expect "/ui/click?x=10&y=20" 200 "clicked host (10, 20) at frame 0"
expect "/menu" 200 '"active":false'
case $body in *',"touch_menu":{"visible":false}}') ;; *) fail "/menu ended otherwise: $body" ;; esac
expect "/party" 200
[ "$body" = '{"money":null,"heroes":[],"pads":[],"offered":false,"offer":"","notice":"","conversation":false}' ] ||
  fail "/party answered $body"
expect "/entities" 200
[ "$body" = '{"entities":[]}' ] || fail "/entities answered $body"
expect "/console?command=openmenu+online" 409 'the console refused "openmenu online"'
expect "/script?text=x%3D1" 409 'the console refused "runscript vd/control/1"'
script=scratch/run/overlay/scripts/vd/control/1.py
[ -f "$script" ] && [ "$(od -c "$script" | head -n 1)" = "$(printf 'x=1\n' | od -c | head -n 1)" ] ||
  fail "$script does not hold x=1 and a line feed"
expect "/key?name=Escape" 200 'pressed "Escape"'
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "status $status"
echo "routes: every answer as expected, the run ended with status 0"
