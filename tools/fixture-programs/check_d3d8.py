#!/usr/bin/env python3
"""Checks what the d3d8 frames program (d3d8_frames.c) left behind.

  check_d3d8.py shots SHOT...   every P6 shot is 160x120 and holds the program's pixel table,
                                the n-th shot in the n-th clear colour
  check_d3d8.py probe FILE      a selector probe file of a VD_SELECTOR_TEXTURE=2x2 run: the
                                meta line (version 13) first, then candidate lines of texture
                                width 2, each followed by its result line with accepted true

Prints one line per fault and exits 1 when there was any, else prints a summary and exits 0.
"""
import json
import sys

WIDTH, HEIGHT = 160, 120
# The program's clear colours in the order of its frames.
CLEAR = [(32, 64, 192), (192, 64, 32), (32, 192, 64)]
GREY = (128, 128, 128)
# (x, y) -> (red, green, blue, tolerance); None stands for the frame's clear colour.
PIXELS = [
    ((1, 1), None, 0),
    ((158, 118), None, 0),
    ((20, 20), (255, 0, 0), 0),       # a: the vertex-buffer triangle
    ((140, 20), (0, 255, 0), 0),      # b: the DrawPrimitiveUP triangle
    ((20, 75), (255, 255, 255), 0),   # c: the texels of the point-sampled quad
    ((60, 75), (255, 255, 0), 0),
    ((20, 100), (255, 0, 255), 0),
    ((60, 100), (0, 255, 255), 0),
    ((140, 80), (255, 128, 0), 3),    # e: the lit triangle
    ((76, 56), GREY, 0),              # d: the fan's four triangles
    ((84, 56), GREY, 0),
    ((76, 64), GREY, 0),
    ((84, 64), GREY, 0),
]


def read_ppm(path):
    data = open(path, 'rb').read()
    fields = []
    at = 0
    # Header: magic, width, height, depth, separated by whitespace (no comments are written).
    while len(fields) < 4:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        start = at
        while at < len(data) and not data[at:at + 1].isspace():
            at += 1
        if start == at:
            raise ValueError('truncated header')
        fields.append(data[start:at].decode('ascii', 'replace'))
    at += 1
    magic, width, height, depth = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    pixels = data[at:]
    if magic != 'P6' or depth != 255 or len(pixels) < 3 * width * height:
        raise ValueError('not a complete 8-bit P6 image (%s %dx%d depth %d, %d bytes)' %
                         (magic, width, height, depth, len(pixels)))
    return width, height, pixels


def check_shots(paths):
    faults = []
    for k, path in enumerate(paths):
        clear = CLEAR[k % len(CLEAR)]
        try:
            width, height, pixels = read_ppm(path)
        except (OSError, ValueError) as e:
            faults.append('%s: %s' % (path, e))
            continue
        if (width, height) != (WIDTH, HEIGHT):
            faults.append('%s: %dx%d, not %dx%d' % (path, width, height, WIDTH, HEIGHT))
            continue
        for (x, y), want, tolerance in PIXELS:
            want = clear if want is None else want
            o = 3 * (y * width + x)
            got = tuple(pixels[o:o + 3])
            if any(abs(g - w) > tolerance for g, w in zip(got, want)):
                faults.append('%s: pixel (%d,%d) is %s, not %s%s' %
                              (path, x, y, got, want, ' (within %d)' % tolerance if tolerance else ''))
    if not faults:
        print('%d shot(s), each %dx%d with all %d expected pixels' % (len(paths), WIDTH, HEIGHT, len(PIXELS)))
    return faults


def check_probe(path):
    faults = []
    try:
        lines = [json.loads(line) for line in open(path) if line.strip()]
    except (OSError, ValueError) as e:
        return ['%s: %s' % (path, e)]
    if not lines:
        return ['%s is empty' % path]
    meta = lines[0]
    if meta.get('event') != 'meta' or meta.get('version') != 13:
        faults.append('the first line is not the meta line of version 13: %s' % json.dumps(meta)[:200])
    candidates = 0
    for i, line in enumerate(lines[1:], start=1):
        if line.get('event') != 'candidate':
            continue
        candidates += 1
        if line.get('texture_width') != 2:
            faults.append('line %d: a candidate of texture width %s' % (i + 1, line.get('texture_width')))
        after = lines[i + 1] if i + 1 < len(lines) else {}
        if (after.get('event') != 'result' or after.get('frame') != line.get('frame') or
                after.get('order') != line.get('order') or after.get('accepted') is not True):
            faults.append('line %d: the candidate of frame %s order %s is followed by %s' %
                          (i + 1, line.get('frame'), line.get('order'), json.dumps(after)[:200]))
    if candidates == 0:
        faults.append('no candidate line')
    if not faults:
        print('%s: meta version 13, %d candidate(s) of texture width 2, each drawn' % (path, candidates))
    return faults


def main(argv):
    if len(argv) >= 3 and argv[1] == 'shots':
        faults = check_shots(argv[2:])
    elif len(argv) == 3 and argv[1] == 'probe':
        faults = check_probe(argv[2])
    else:
        print(__doc__.strip())
        return 2
    for f in faults:
        print('FAULT: ' + f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
