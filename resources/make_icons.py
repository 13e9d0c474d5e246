#!/usr/bin/env python3
# Draws the program icon (a lens in a rounded square) at 16 and 32 pixels, RGBA, into app_16.png
# and app_32.png beside this script. Run once; the PNGs are committed.
import math
import os
import struct
import zlib


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def coverage(inside, x, y, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def icon(size):
    s = size / 32.0
    radius = 6 * s

    def square(px, py):
        dx = max(radius - px, 0, px - (size - radius))
        dy = max(radius - py, 0, py - (size - radius))
        return dx * dx + dy * dy <= radius * radius

    centre = size / 2.0

    def ring(px, py):
        d = math.hypot(px - centre, py - centre)
        return 7.5 * s <= d <= 11 * s

    def lens(px, py):
        return math.hypot(px - centre, py - centre) < 5 * s

    def glint(px, py):
        return math.hypot(px - (centre - 2 * s), py - (centre - 2 * s)) < 1.6 * s

    layers = [
        (square, (52, 60, 72)),
        (ring, (205, 212, 220)),
        (lens, (92, 130, 168)),
        (glint, (235, 240, 245)),
    ]
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            # The square's colour throughout; its edge is smoothed through alpha alone.
            r, g, b = layers[0][1]
            alpha = coverage(square, x, y)
            for inside, colour in layers[1:]:
                c = coverage(inside, x, y)
                r, g, b = (r * (1 - c) + colour[0] * c, g * (1 - c) + colour[1] * c, b * (1 - c) + colour[2] * c)
            row += [round(r), round(g), round(b), round(alpha * 255)]
        rows.append(row)
    return png(size, size, rows)


here = os.path.dirname(os.path.abspath(__file__))
for size in (16, 32):
    with open(os.path.join(here, "app_%d.png" % size), "wb") as out:
        out.write(icon(size))
