#!/usr/bin/env bash
# vdnative_cli.sh BINARY CASE [ARGUMENTS...]: one end-to-end check of the vdnative binary.
#   default_run_tree SOURCE_DIR INSTALLATION: the default run (no mode option, so input is
#   recorded to scratch/recordings under the working directory) started in a checkout leaves
#   nothing that git would show: .gitignore covers what it writes.
set -u
bin=$1
case_name=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Keep every run away from the real user's configuration and from any display.
export XDG_CONFIG_HOME="$scratch/config"
export VD_LOG_DIR="$scratch/logs"
export SDL_VIDEODRIVER=dummy
export VD_LAN_PRESENCE=0  # no test run announces itself on the local network
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG

fail() { echo "FAIL: $*"; exit 1; }

# Runs the binary; sets $status and $out (stdout and stderr).
run() {
  out=$("$@" 2>&1)
  status=$?
}

case "$case_name" in
bogus_option)
  run "$bin" --bogus
  [ "$status" = 2 ] || fail "status $status, want 2"
  grep -q "unknown option '--bogus'. Refusing rather than treating it as the install directory." <<<"$out" || fail "$out"
  grep -q -- "--env NAME=VALUE (repeatable diagnostic override)" <<<"$out" || fail "$out"
  ;;
help)
  # --help and -h print the usage text an unknown option prints, and end with status 0.
  run "$bin" --bogus
  usage=$(sed -n 's/^\[[^]]*\] \[vd\] //p' <<<"$out")
  [ -n "$usage" ] || fail "an unknown option printed no usage text: $out"
  for arg in --help -h; do
    run "$bin" "$arg" --bogus
    [ "$status" = 0 ] || fail "$arg: status $status, want 0: $out"
    [ "$(sed -n 's/^\[[^]]*\] \[vd\] //p' <<<"$out")" = "$usage" ] || fail "$arg printed another text: $out"
    grep -q ':error\]' <<<"$out" && fail "$arg logged an error: $out"
  done
  [ ! -e "$VD_LOG_DIR" ] || fail "--help started a run log"
  # Every option the usage text names has a row in the README's options table.
  readme=$(dirname "$0")/../../README.md
  for option in $(grep -o -- '--[a-z0-9-]*\|-h\b' <<<"$usage" | sort -u); do
    grep -q "^|.*\`$option[]= [\`]" "$readme" || fail "the README's options table has no row for $option"
  done
  ;;
unknown_set)
  run "$bin" --no-window --set nosuch=1 --set quantum=5
  [ "$status" = 2 ] || fail "status $status, want 2"
  grep -q "\[config:error\] --set nosuch: no such setting.* Known: audio.adpcm_verify audio.channel_poll .* x87.census x87.double" <<<"$out" || fail "$out"
  log=$(ls "$VD_LOG_DIR"/vdnative-*.log) || fail "no run log"
  grep -q -- "--set nosuch: no such setting" "$log" || fail "the refusal is not in the run log"
  # A value that does not parse is reported in the run log too, and the run goes on.
  rm -rf "$VD_LOG_DIR"
  run "$bin" --no-window --set jit.cache=maybe
  [ "$status" = 77 ] || fail "status $status, want 77: $out"
  grep -q "'maybe' is not a valid value for 'jit.cache'; keeping the previous one" "$VD_LOG_DIR"/vdnative-*.log ||
    fail "the rejected value is not in the run log: $out"
  ;;
run_log)
  run "$bin" --no-window
  [ "$status" = 77 ] || fail "status $status, want 77: $out"
  grep -q "SKIP vdnative: no install directory given and GAME_PC_DIR is unset" <<<"$out" || fail "$out"
  logs=("$VD_LOG_DIR"/vdnative-*.log)
  [ "${#logs[@]}" = 1 ] || fail "want one run log, got ${logs[*]}"
  name=$(basename "${logs[0]}")
  [[ "$name" =~ ^vdnative-[0-9]{8}T[0-9]{6}Z-[0-9]+\.log$ ]] || fail "bad name $name"
  head -n1 "${logs[0]}" | grep -q "\[vd\] run log: ${logs[0]} (crash reports: $VD_LOG_DIR/crash-" || fail "$(cat "${logs[0]}")"
  grep -q "SKIP vdnative" "${logs[0]}" || fail "SKIP line not in the run log"
  [ "$(ls "$VD_LOG_DIR" | wc -l)" = 1 ] || fail "a clean run leaves only its run log: $(ls "$VD_LOG_DIR")"
  # A directory that holds no game is refused by name, and the run fails.
  run "$bin" --no-window "$scratch"
  [ "$status" = 1 ] || fail "status $status, want 1: $out"
  grep -q "pe_map: cannot open $scratch/Vordo.exe" <<<"$out" || fail "$out"
  ;;
rotation)
  for i in $(seq 1 12); do "$bin" --no-window >/dev/null 2>&1; done
  count=$(ls "$VD_LOG_DIR"/vdnative-*.log | wc -l)
  [ "$count" = 10 ] || fail "want the ten newest run logs, got $count"
  ;;
bad_env)
  mkdir -p "$scratch/bin"
  ln -s "$bin" "$scratch/bin/vdnative"
  printf 'VD_SHOT=1\nnot an assignment\n' >"$scratch/bin/.env"
  chmod 600 "$scratch/bin/.env"
  run "$scratch/bin/vdnative" --no-window
  [ "$status" = 2 ] || fail "status $status, want 2: $out"
  grep -q "$scratch/bin/.env:2 has no '='; refusing malformed .env input" <<<"$out" || fail "$out"
  [ ! -d "$VD_LOG_DIR" ] || fail "a refused .env must end the run before the run log"
  # A well-formed one is applied (here: the log directory itself).
  printf 'VD_LOG_DIR=%s\n' "$scratch/from-env" >"$scratch/bin/.env"
  unset VD_LOG_DIR
  run "$scratch/bin/vdnative" --no-window
  [ "$status" = 77 ] || fail "status $status, want 77: $out"
  ls "$scratch/from-env"/vdnative-*.log >/dev/null 2>&1 || fail "the .env value was not used: $out"
  # Group-writable: refused.
  chmod 620 "$scratch/bin/.env"
  run "$scratch/bin/vdnative" --no-window
  [ "$status" = 2 ] || fail "status $status, want 2: $out"
  grep -q "refusing $scratch/bin/.env: it is writable by group or others" <<<"$out" || fail "$out"
  ;;
env_option)
  run "$bin" --no-window --env "VD_LOG_DIR=$scratch/other"
  [ "$status" = 77 ] || fail "status $status, want 77: $out"
  ls "$scratch/other"/vdnative-*.log >/dev/null 2>&1 || fail "--env did not reach the run log"
  run "$bin" --env TARSEL_DEBUG=all
  [ "$status" = 2 ] || fail "status $status, want 2"
  grep -q "'TARSEL_DEBUG' is not one of the overrides" <<<"$out" || fail "$out"
  run "$bin" --env
  [ "$status" = 2 ] || fail "status $status, want 2"
  ;;
default_run_tree)
  source_dir=$3
  installation=$4
  command -v git >/dev/null 2>&1 || { echo "SKIP: no git"; exit 77; }
  tree=$scratch/tree
  mkdir -p "$tree"
  cp "$source_dir/.gitignore" "$tree/.gitignore"
  git -C "$tree" init -q || fail "git init"
  git -C "$tree" add .gitignore
  (cd "$tree" && "$bin" --no-window "$installation" >"$scratch/out" 2>&1)
  status=$?
  [ "$status" = 0 ] || fail "status $status, want 0: $(tail -n 40 "$scratch/out")"
  ls "$tree"/scratch/recordings/input-*.jsonl >/dev/null 2>&1 ||
    fail "no recording under scratch/recordings: $(grep -i record "$scratch/out")"
  shown=$(git -C "$tree" status --porcelain --untracked-files=all | grep -v '^A  .gitignore$')
  [ -z "$shown" ] || fail "the run left files git shows: $shown"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
