#!/usr/bin/env python3
"""Runs the compiled benchmark programs natively and under vdnative, alternately, and prints
per program the ratio of vdnative's work time to native work time (each build's own timing
of its work loop, start-up excluded), the geometric mean of the ratios and vdnative's
start-up time (from the process start to the program's first line).

  run_bench.py --vdnative VDNATIVE --installation DIR --programs DIR [--rounds N] NAME...

DIR/NAME.native and DIR/NAME.exe are the two builds of each program; the .exe is copied in
as the installation's Vordo.exe before its runs. Both builds must print the same checksum
and pass their own checks, or the run fails."""
import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LINE = re.compile(rb"^bench (\S+) checksum (0x[0-9a-f]{8}) work_ns (\d+)( check FAILED)?$")


def run_once(command, env, timeout):
    """Answers (checksum, work seconds, start-up seconds) of one run; raises on failure."""
    start = time.perf_counter()
    ready = None
    result = None
    output = []
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        for raw in process.stdout:
            line = raw.rstrip(b"\r\n")
            output.append(line)
            if ready is None and line.startswith(b"bench-ready "):
                ready = time.perf_counter() - start
            match = LINE.match(line)
            if match:
                result = match
        process.wait(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    if result is None or ready is None or process.returncode != 0 or result.group(4):
        tail = b"\n".join(output[-30:]).decode(errors="replace")
        raise RuntimeError(f"{' '.join(command)}: status {process.returncode}\n{tail}")
    return result.group(2).decode(), int(result.group(3)) / 1e9, ready


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vdnative", required=True)
    parser.add_argument("--installation", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("names", nargs="+")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="vd-bench-")
    env = dict(os.environ)
    for name in ("GAME_PC_DIR", "TARSEL_LOG_FILE", "TARSEL_DEBUG", "APPDATA"):
        env.pop(name, None)
    env.update(HOME=scratch, VD_LOG_DIR=os.path.join(scratch, "logs"), SDL_AUDIODRIVER="dummy",
               SDL_VIDEODRIVER="dummy")
    vd_command = [args.vdnative, "--no-window", "--run", args.installation]
    exe_target = os.path.join(args.installation, "Vordo.exe")

    native = {n: [] for n in args.names}
    guest = {n: [] for n in args.names}
    startup = []
    checksums = {}
    try:
        for round_index in range(args.rounds):
            for name in args.names:
                shutil.copyfile(os.path.join(args.programs, name + ".exe"), exe_target)
                # Alternate which build goes first from round to round.
                order = ("native", "guest") if round_index % 2 == 0 else ("guest", "native")
                for which in order:
                    if which == "native":
                        sum_, work, _ = run_once([os.path.join(args.programs, name + ".native")], env, 300)
                        native[name].append(work)
                    else:
                        sum_, work, ready = run_once(vd_command, env, 600)
                        guest[name].append(work)
                        startup.append(ready)
                    if checksums.setdefault(name, sum_) != sum_:
                        raise RuntimeError(f"{name}: checksum {sum_} differs from {checksums[name]}")
            print(f"round {round_index + 1}/{args.rounds} done", flush=True)
    except RuntimeError as failure:
        print(f"bench_programs: FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print(f"{'program':<10} {'native s':>9} {'vdnative s':>11} {'ratio':>6}  {'ratio range':>11}  checksum")
    ratios = []
    for name in args.names:
        n = statistics.median(native[name])
        g = statistics.median(guest[name])
        per_round = [gw / nw for gw, nw in zip(guest[name], native[name])]
        ratio = g / n
        ratios.append(ratio)
        print(f"{name:<10} {n:9.3f} {g:11.3f} {ratio:6.2f}  {min(per_round):5.2f}-{max(per_round):<5.2f}  "
              f"{checksums[name]}")
    mean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print(f"geometric mean of the ratios: {mean:.2f}")
    print(f"vdnative start-up (to the program's first line): median {statistics.median(startup) * 1000:.0f} ms, "
          f"range {min(startup) * 1000:.0f}-{max(startup) * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
