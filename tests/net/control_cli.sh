#!/bin/bash
# The console end to end: its start-up refusals (status 2 and their lines) and a served run.
#   control_cli.sh range VDNATIVE INSTALLATION
#       --control=70000, and the runtime variable control.port=70000 (which the option's own
#       check does not see).
#   control_cli.sh in_use VDNATIVE INSTALLATION
#       --control=P while another socket listens on 127.0.0.1:P.
#   control_cli.sh served VDNATIVE INSTALLATION
#       a run with --control=P: 404 naming the path, 403 for what a web page could send, the
#       same answer as a plain client with Sec-Fetch-Site none, a request line in two pieces
#       100 ms apart judged whole, no reply to a client run as another user (as root), and
#       status 4 after SIGINT. Exit 77 (the test skips) while this build refuses the live
#       session that a console run publishes.
set -u
mode=$1
vdnative=$2
installation=$3
source "$(dirname "$0")/../../tools/fixture-programs/run_common.sh" control VD_CONTROL_PORT
export SDL_VIDEODRIVER=dummy VD_LAN_PRESENCE=0

# Runs vdnative with the arguments; the run must end with status 2 and a line holding TEXT.
#   refused TEXT ARGUMENTS...
refused() {
  local text=$1
  shift
  timeout 60 "$vdnative" --no-window "$@" --run "$installation" >"$log" 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "$* ended with status $status, not 2"
  grep -qF -- "$text" "$log" || fail "$* logged no line \"$text\""
  echo "$*: status 2, \"$text\""
}

case $mode in
  range)
    refused "vdnative: --control=70000 is not a port number (1 to 65535)." --control=70000
    refused "control: port 70000 is outside 1..65535" --set control.port=70000
    ;;
  in_use)
    python3 - "$scratch/port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(600)  # ended by the trap below once the refused run is over
PY
    holder=$!
    trap 'kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; rm -rf "$scratch"' EXIT
    for _ in $(seq 600); do
      [ -s "$scratch/port" ] && break
      sleep 0.1
    done
    [ -s "$scratch/port" ] || fail "no listener to hold a port"
    port=$(cat "$scratch/port")
    refused "control: cannot listen on 127.0.0.1:$port: Address already in use." --control="$port"
    ;;
  served)
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cd "$scratch" || fail "no scratch directory"
    timeout 110 "$vdnative" --no-window --control="$port" --run "$installation" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 600); do
      grep -q "control: console on http://127.0.0.1:$port" "$log" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q 'this build has no live session' "$log"; then
      wait "$pid"
      echo "SKIP: this build has no live session, so a console run is refused"
      exit 77
    fi
    grep -q "control: console on http://127.0.0.1:$port" "$log" || fail "no console line for port $port"
    url=http://127.0.0.1:$port
    # The status code and body of one request: curl ARGUMENTS...
    ask() { curl -s --noproxy '*' -m 60 -w '\n%{http_code}' "$@"; }
    reply=$(ask "$url/nope?x=1")
    [ "$(tail -n 1 <<<"$reply")" = 404 ] || fail "/nope?x=1 answered $(tail -n 1 <<<"$reply"), not 404"
    [ "$(head -n 1 <<<"$reply")" = "no such endpoint: /nope" ] || fail "/nope?x=1 named no path: $reply"
    for header in "Origin: http://example.com" "Host: rebind.example:$port" "Sec-Fetch-Site: cross-site" \
        "User-Agent: Mozilla/5.0"; do
      reply=$(ask -H "$header" "$url/status")
      [ "$(tail -n 1 <<<"$reply")" = 403 ] || fail "\"$header\" answered $(tail -n 1 <<<"$reply"), not 403"
      [ "$(head -n 1 <<<"$reply")" = "cross-site request refused" ] || fail "\"$header\": $reply"
    done
    plain=$(ask "$url/status" | tail -n 1)
    with=$(ask -H "User-Agent: Mozilla/5.0" -H "Sec-Fetch-Site: none" "$url/status" | tail -n 1)
    [ "$with" = "$plain" ] && [ "$with" != 403 ] || fail "Sec-Fetch-Site none answered $with, a plain client $plain"
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "no connection to the console"
    printf 'GET /no' >&3
    sleep 0.1
    printf 'pe HTTP/1.1\r\n\r\n' >&3
    pieces=$(timeout 60 cat <&3)
    exec 3<&-
    grep -q '^HTTP/1.1 404 Not Found' <<<"$pieces" && grep -q '^no such endpoint: /nope' <<<"$pieces" ||
      fail "a request line in two pieces got: $(head -n 1 <<<"$pieces")"
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
      other=$(setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --noproxy '*' -m 10 "$url/nope")
      [ -z "$other" ] || fail "a client of another user was answered: $other"
    fi
    kill -INT "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq 4 ] || fail "after SIGINT the run ended with status $status, not 4"
    echo "console on $port: 404, 403s, two pieces and another user as expected; status 4 after SIGINT"
    ;;
  *)
    echo "control_cli.sh: unknown mode $mode"
    exit 2
    ;;
esac
