#!/usr/bin/env python3
"""Draws the launcher picture: a night over the realm, a moon, mountain ranges and a keep on a hill.

Everything is computed here from a fixed seed, so running it again writes the same PNG
(1586 x 992, 8-bit RGB). The left and bottom parts stay calm and dark: the window lays its
title column and its bottom bar over them; the moon and the keep sit on the right.

Usage: draw_launcher_picture.py [output.png]   (default: brimwal-launcher.png beside this script)
"""
import math
import os
import random
import struct
import sys
import zlib

W, H = 1586, 992
rng = random.Random(1586992)


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return (lerp(c1[0], c2[0], t), lerp(c1[1], c2[1], t), lerp(c1[2], c2[2], t))


def smooth(e0, e1, x):
    t = (x - e0) / (e1 - e0)
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return t * t * (3 - 2 * t)


def ridge(seed, base, amps):
    """A mountain ridge: its height (y of the top edge) for every column, from summed sines."""
    r = random.Random(seed)
    waves = [(a, r.uniform(0.5, 1.5) * (i + 1) * 2 * math.pi / W, r.uniform(0, 2 * math.pi)) for i, a in enumerate(amps)]
    # |sin| folds each wave into sharp crests: peaks rather than rolling hills
    return [base(x) + sum(a * (1.2 - 2 * abs(math.sin(f * x + p))) for a, f, p in waves) for x in range(W)]


# Sky: deep blue at the top, a dusky violet and a faint warm band near the horizon.
SKY = [(6, 10, 24), (16, 24, 52), (44, 40, 78), (96, 64, 78)]


def sky(y):
    t = y / 760.0
    if t < 0.45:
        return mix(SKY[0], SKY[1], t / 0.45)
    if t < 0.85:
        return mix(SKY[1], SKY[2], (t - 0.45) / 0.4)
    return mix(SKY[2], SKY[3], (t - 0.85) / 0.15)


MOON_X, MOON_Y, MOON_R = 1245.0, 190.0, 62.0

stars = {}
for _ in range(900):
    x, y = rng.randrange(W), rng.randrange(640)
    stars[(x, y)] = rng.uniform(0.25, 1.0) * (1.0 - y / 700.0)

far = ridge(11, lambda x: 560 - 60 * math.sin(x / W * math.pi), [60, 34, 16, 8, 4])
mid = ridge(23, lambda x: 640 - 70 * smooth(200, 1500, x) + 30 * smooth(0, 400, x), [40, 22, 10, 5])
near = [v * 0.6 for v in ridge(37, lambda x: 0, [10, 6, 3])]
near = [760 - 95 * math.exp(-((x - 1236) / 230.0) ** 2) + near[x] for x in range(W)]

# The keep stands on the near hill's crown, around x = 1230.
KEEP_BASE = min(near[1120:1340]) + 8


def keep_mask(x, y):
    """1 inside the keep's silhouette (towers with battlements, a hall, a spire), else 0."""
    def block(x0, x1, top, merlons):
        if not (x0 <= x < x1) or y > near[x] + 4:  # the hill in front hides the footing
            return False
        if y >= top:
            return True
        # merlons: teeth 10 px wide every 18 px, 12 px high
        return merlons and y >= top - 12 and ((x - x0) % 18) < 10

    if block(1150, 1330, KEEP_BASE - 130, True):  # curtain wall and hall
        return True
    if block(1120, 1170, KEEP_BASE - 210, True):  # west tower
        return True
    if block(1300, 1352, KEEP_BASE - 190, True):  # east tower
        return True
    if block(1205, 1265, KEEP_BASE - 280, True):  # great tower
        return True
    # spire on the great tower
    if 1220 <= x < 1250:
        tip = KEEP_BASE - 370
        half = 15 * (y - tip) / 78.0
        if tip <= y <= KEEP_BASE - 292 and abs(x - 1235) <= half:
            return True
    return False


WINDOWS = [(1230, KEEP_BASE - 250, 8, 16), (1230, KEEP_BASE - 200, 8, 16), (1140, KEEP_BASE - 170, 6, 13),
           (1322, KEEP_BASE - 150, 6, 13), (1185, KEEP_BASE - 90, 7, 12), (1285, KEEP_BASE - 90, 7, 12),
           (1232, KEEP_BASE - 60, 10, 26)]


def window_light(x, y):
    for wx, wy, ww, wh in WINDOWS:
        if wx - ww / 2 <= x < wx + ww / 2 and wy <= y < wy + wh:
            return True
    return False


def pixel(x, y):
    c = sky(y)
    # moon halo and disc, a darker limb for shape
    d = math.hypot(x - MOON_X, y - MOON_Y)
    halo = math.exp(-max(0.0, d - MOON_R) / 90.0) * 0.35
    c = mix(c, (150, 160, 190), halo)
    if d < MOON_R + 1.5:
        shade = 0.82 + 0.18 * (1 - ((x - MOON_X + 20) ** 2 + (y - MOON_Y + 20) ** 2) / (2.4 * MOON_R * MOON_R))
        crater = 0.93 if (math.hypot(x - 1225, y - 175) < 14 or math.hypot(x - 1268, y - 214) < 9) else 1.0
        disc = (236 * shade * crater, 228 * shade * crater, 200 * shade * crater)
        c = mix(c, disc, smooth(MOON_R + 1.5, MOON_R - 1.5, d))
    s = stars.get((x, y))
    if s and d > MOON_R + 30:
        c = mix(c, (230, 235, 255), s)
    # ranges, far to near; each darker and less blue, with a thin haze above its edge
    for top, col, haze in ((far, (34, 36, 66), (70, 60, 92)), (mid, (20, 22, 42), (52, 44, 70)),
                           (near, (9, 11, 22), (30, 28, 46))):
        t = top[x]
        if y >= t - 1:
            shade = 1.0 - 0.35 * smooth(t, t + 260, y)
            body = (col[0] * shade, col[1] * shade, col[2] * shade)
            c = mix(c, body, smooth(t - 1, t + 1, y))
        elif y > t - 40:
            c = mix(c, haze, 0.25 * smooth(t - 40, t, y))
    if keep_mask(x, y):
        c = (7, 8, 16) if not window_light(x, y) else (236, 178, 84)
    else:
        # warm glow around the lit windows
        for wx, wy, ww, wh in WINDOWS:
            g = math.hypot(x - wx, (y - wy - wh / 2) * 1.2)
            if g < 40:
                c = mix(c, (236, 178, 84), 0.18 * (1 - g / 40) ** 2)
    # a low mist over the valley floor
    mist = 0.22 * smooth(700, 800, y) * (1 - smooth(880, 992, y))
    c = mix(c, (46, 48, 72), mist)
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "brimwal-launcher.png")
    rows = bytearray()
    for y in range(H):
        rows.append(0)  # filter type None
        for x in range(W):
            r, g, b = pixel(x, y)
            rows += bytes((max(0, min(255, int(r + 0.5))), max(0, min(255, int(g + 0.5))),
                           max(0, min(255, int(b + 0.5)))))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
