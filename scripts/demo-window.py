#!/usr/bin/env python3
"""Plays the player's part for scripts/demo --window on a virtual display: waits until the
launcher's window shows the realm ready (green status line, gold "ENTER THE REALM" button),
saves a picture of it, and clicks the button.

Usage: demo-window.py TITLE PICTURE.png [TIMEOUT_SECONDS]   (DISPLAY names the display)
"""
import struct
import subprocess
import sys
import time
import zlib


def dump(window):
    """The window's pixels as (width, height, rows of (r, g, b)) from xwd, or None."""
    r = subprocess.run(["xwd", "-silent", "-id", window], capture_output=True)
    if r.returncode != 0 or len(r.stdout) < 100:
        return None
    b = r.stdout
    h = struct.unpack(">25I", b[:100])
    size, fmt, w, ht, order, bpp, bpl, masks, ncolours = h[0], h[2], h[4], h[5], h[7], h[11], h[12], h[14:17], h[19]
    if fmt != 2 or bpp != 32:
        return None
    start = size + ncolours * 12
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    rows = []
    for y in range(ht):
        row = []
        for x in range(w):
            o = start + y * bpl + 4 * x
            p = int.from_bytes(b[o:o + 4], "little" if order == 0 else "big")
            row.append(tuple((p & m) >> s for m, s in zip(masks, shifts)))
        rows.append(row)
    return w, ht, rows


def near(p, rgb, tol=10):
    return all(abs(a - b) <= tol for a, b in zip(p, rgb))


def ready(img):
    w, h, rows = img
    if (w, h) != (1040, 640):
        return False
    status_green = any(near(rows[y][x], (117, 220, 164)) for y in range(512, 540, 2) for x in range(42, 500, 2))
    return status_green and near(rows[540][800], (206, 154, 57))


def save_png(img, path):
    w, h, rows = img
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)
    chunk = lambda k, d: struct.pack(">I", len(d)) + k + d + struct.pack(">I", zlib.crc32(k + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    title, picture = sys.argv[1], sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 120)
    window = None
    while time.time() < deadline:
        if window is None:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                               capture_output=True, text=True)
            window = r.stdout.split()[0] if r.returncode == 0 and r.stdout.split() else None
        if window is not None:
            img = dump(window)
            if img is not None and ready(img):
                save_png(img, picture)
                subprocess.run(["xdotool", "mousemove", "--window", window, "894", "561", "click", "1"], check=True)
                return 0
        time.sleep(0.2)
    sys.exit("demo-window.py: the window did not show the realm ready in time")


if __name__ == "__main__":
    sys.exit(main())
