#!/bin/bash
# The console's start-up refusals, end to end: each run must end with status 2 and its line.
#   control_cli.sh range VDNATIVE INSTALLATION
#       --control=70000, and the runtime variable control.port=70000 (which the option's own
#       check does not see).
#   control_cli.sh in_use VDNATIVE INSTALLATION
#       --control=P while another socket listens on 127.0.0.1:P.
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
time.sleep(60)
PY
    holder=$!
    trap 'kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; rm -rf "$scratch"' EXIT
    for _ in $(seq 100); do
      [ -s "$scratch/port" ] && break
      sleep 0.1
    done
    [ -s "$scratch/port" ] || fail "no listener to hold a port"
    port=$(cat "$scratch/port")
    refused "control: cannot listen on 127.0.0.1:$port: Address already in use." --control="$port"
    ;;
  *)
    echo "control_cli.sh: unknown mode $mode"
    exit 2
    ;;
esac
