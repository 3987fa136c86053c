#!/usr/bin/env python3
"""Attributes a host profile of vdnative to the guest blocks it ran. perf cannot name
translated code (it lives in a file-backed code mapping, so perf does not consult a perf
map for it); vdnative's `--set jit.map=FILE` writes every translation's host range there.

  perf record -o DATA -F 2000 vdnative --set jit.map=MAP --no-window --run INSTALLATION
  perf_blocks.py DATA MAP [COUNT] [--block guest_XXXXXXXX]

prints the share of samples per guest block (the COUNT largest, 20 unless given) and the
share outside every translation; with --block, the block's samples per 16 host bytes from
its start, to set beside a dump of its code."""
import argparse
import bisect
import collections
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("map")
    parser.add_argument("count", nargs="?", type=int, default=20)
    parser.add_argument("--block")
    args = parser.parse_args()

    ranges = []
    with open(args.map) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) == 3:
                ranges.append((int(fields[0], 16), int(fields[1], 16), fields[2]))
    ranges.sort()
    starts = [r[0] for r in ranges]
    script = subprocess.run(["perf", "script", "-i", args.data, "-F", "ip"], capture_output=True, text=True)
    if script.returncode != 0:
        print(f"perf_blocks: perf script failed: {script.stderr.strip()}", file=sys.stderr)
        return 1
    blocks = collections.Counter()
    offsets = collections.Counter()
    total = 0
    for word in script.stdout.split():
        try:
            ip = int(word, 16)
        except ValueError:
            continue
        total += 1
        i = bisect.bisect_right(starts, ip) - 1
        if i >= 0 and ip < ranges[i][0] + ranges[i][1]:
            blocks[ranges[i][2]] += 1
            if ranges[i][2] == args.block:
                offsets[(ip - ranges[i][0]) // 16 * 16] += 1
        else:
            blocks["(outside translations)"] += 1
    if total == 0:
        print("perf_blocks: the profile holds no samples", file=sys.stderr)
        return 1
    print(f"{total} samples")
    for name, n in blocks.most_common(args.count):
        print(f"{100.0 * n / total:6.2f}%  {name}")
    if args.block:
        inside = sum(offsets.values())
        print(f"{args.block}: {inside} samples")
        for offset, n in sorted(offsets.items()):
            print(f"  +{offset:#06x} {100.0 * n / max(inside, 1):5.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
