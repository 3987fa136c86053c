#!/bin/bash
# ./run.sh as a new user meets it, without building: a copy of run.sh and tools/setup.sh in a
# scratch checkout whose cmake is a stand-in that notes its arguments, whose packages all
# count as installed, and whose build/vdnative is a stand-in that ends with the status asked.
#   run_sh_test.sh SOURCE_DIR BUILD_DIR
# Checks: a configured tree is not configured again and an unconfigured one is; only the
# targets a run needs are built, and building them from nothing (in BUILD_DIR's rules)
# builds no test; the last line names vdnative's status and its meaning, and run.sh
# exits with that status, also when an interrupt from the terminal ends the run (status 4).
set -u
source_dir=$1
build_dir=$2
scratch=$(mktemp -d /tmp/vd-run-sh-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
bad() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

checkout=$scratch/checkout
mkdir -p "$checkout/tools" "$checkout/build" "$scratch/bin"
cp "$source_dir/run.sh" "$checkout/run.sh"
cp "$source_dir/tools/setup.sh" "$source_dir/tools/packages.txt" "$checkout/tools/"
cat >"$scratch/bin/cmake" <<EOF
#!/bin/bash
echo "\$*" >>"$scratch/cmake.calls"
EOF
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/bash
echo "install ok installed"
EOF
# Ends with VD_STUB_STATUS; with VD_STUB_WAIT=1 it first waits for an interrupt (up to 100 s),
# which it takes as vdnative does: status 4. It waits in the wait builtin, which a trapped
# signal always ends: bash drops an interrupt that comes while a foreground command is
# ending on its own (it takes it as that command's), and touch or sleep could be that command.
cat >"$checkout/build/vdnative" <<EOF
#!/bin/bash
echo "vdnative stand-in: GAME_PC_DIR=\${GAME_PC_DIR:-} \$*"
if [ "\${VD_STUB_WAIT:-0}" = 1 ]; then
  sleep 100 &
  sleeper=\$!
  trap 'kill \$sleeper; exit 4' INT
  : >"$scratch/waiting"
  wait \$sleeper
  exit 9
fi
exit "\${VD_STUB_STATUS:-0}"
EOF
chmod +x "$scratch/bin/cmake" "$scratch/bin/dpkg-query" "$checkout/build/vdnative"
export PATH="$scratch/bin:$PATH"
unset GAME_PC_DIR

# run STATUS [ARGS...]: run.sh with the stand-in ending in STATUS; sets out and code.
run() {
  local want=$1
  shift
  rm -f "$scratch/cmake.calls"
  out=$(VD_STUB_STATUS=$want "$checkout/run.sh" "$@" 2>&1)
  code=$?
}

touch "$checkout/build/CMakeCache.txt" "$checkout/build/build.ninja"
for row in "0:success" "1:failure" "2:refused or bad usage" "3:abort, a crash report is written" \
           "4:interrupted" "77:nothing to run" "5:not one of vdnative's own statuses" \
           "137:ended by signal 9 (KILL)"; do
  status=${row%%:*}
  meaning=${row#*:}
  run "$status" --no-window
  last=$(tail -n 1 <<<"$out")
  [ "$last" = "run.sh: vdnative exited with status $status ($meaning)" ] ||
    bad "status $status: the last line is \"$last\""
  [ "$code" -eq "$status" ] || bad "status $status: run.sh exited with $code"
done

run 0 --no-window
grep -q "GAME_PC_DIR=$checkout/build/fixture-game --no-window" <<<"$out" ||
  bad "without an installation the run is not on the look-alike one: $out"
calls=$(cat "$scratch/cmake.calls")
[ "$(wc -l <"$scratch/cmake.calls")" -eq 1 ] || bad "a configured tree: cmake called for more than the build: $calls"
grep -q -- ' -S ' "$scratch/cmake.calls" && bad "a configured tree was configured again: $calls"
build_call=$(grep -- '--build' "$scratch/cmake.calls")
targets=$(grep -o -- '--target [^ ]*' <<<"$build_call" | cut -d' ' -f2 | tr '\n' ' ')
[ "$targets" = "vdnative fixture_game " ] || bad "the build names the targets \"$targets\", not vdnative and fixture_game"

run 0 /some/installation
grep -q "GAME_PC_DIR= /some/installation" <<<"$out" || bad "the installation given is not passed on: $out"

rm "$checkout/build/build.ninja"
run 0
grep -q -- "-S $checkout -B $checkout/build -G Ninja" "$scratch/cmake.calls" ||
  bad "an unconfigured tree was not configured: $(cat "$scratch/cmake.calls")"
touch "$checkout/build/build.ninja"

# What those targets take from nothing, in the real build's rules: no test and no tool
# beyond the look-alike installation's.
if [ -n "$targets" ]; then
  commands=$(ninja -C "$build_dir" -t commands $targets)
  steps=$(wc -l <<<"$commands")
  all_steps=$(ninja -C "$build_dir" -t commands all | wc -l)
  extra=$(grep -E '/tests/|gtest|/tools/(bench-programs|input-fixture|movie-fixture)/' <<<"$commands" | head -n 3)
  [ -z "$extra" ] || bad "building $targets builds tests or tools too: $extra"
  echo "run.sh builds $targets: $steps of the $all_steps build steps from nothing"
fi

# An interrupt from the terminal goes to the whole foreground process group: run.sh's
# shell and vdnative. vdnative ends with 4 and run.sh reports it and exits with it.
rm -f "$scratch/waiting"
# (A job started with & has interrupts ignored; env gives run.sh the default back, as a
# terminal's shell gives it.)
VD_STUB_WAIT=1 setsid env --default-signal=INT "$checkout/run.sh" --no-window >"$scratch/int.out" 2>&1 &
pid=$!
for _ in $(seq 1200); do
  [ -f "$scratch/waiting" ] && break
  sleep 0.05
done
if [ -f "$scratch/waiting" ]; then
  kill -INT -- "-$pid"
  wait "$pid"
  code=$?
  last=$(tail -n 1 "$scratch/int.out")
  [ "$last" = "run.sh: vdnative exited with status 4 (interrupted)" ] || bad "after an interrupt the last line is \"$last\""
  [ "$code" -eq 4 ] || bad "after an interrupt run.sh exited with $code"
else
  kill -- "-$pid" 2>/dev/null
  bad "the vdnative stand-in never started"
fi

[ "$failures" -eq 0 ] || exit 1
echo "run.sh: configures only an unconfigured tree, builds $targets, reports and passes on the status"
