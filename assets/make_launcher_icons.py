#!/usr/bin/env python3
"""Makes the launcher's window and application icons from the launcher picture: a square around
the keep and the moon, scaled smoothly (each icon pixel the average of the picture area it covers)
to the usual icon sizes. Running it again writes the same files.

Usage: make_launcher_icons.py [picture.png [folder]]
       (default: brimwal-launcher.png beside this script, and icons/ beside it)
"""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
# The square in picture pixels: the keep stands in its middle, the moon above it.
LEFT, TOP, SIDE = 937, 110, 600


def read_png(path):
    """An 8-bit RGB PNG without interlacing as (width, height, rows of bytes)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s: not a PNG" % path)
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        sys.exit("%s: only 8-bit RGB without interlacing is read here" % path)
    raw, stride, bpp = zlib.decompress(idat), w * 3, 3
    rows, prev = [], bytearray(stride)
    for y in range(h):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, rows


def weights(source, target):
    """For each target pixel the source pixels it covers, with the share of each."""
    scale = source / target
    out = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        cells, s = [], int(start)
        while s < end and s < source:
            cover = min(end, s + 1) - max(start, s)
            if cover > 0:
                cells.append((s, cover / scale))
            s += 1
        out.append(cells)
    return out


def scale_square(rows, left, top, side, size):
    """The square (left, top, side) of rows averaged down to size x size, as rows of bytes."""
    ws = weights(side, size)
    # Across first, then down: each pass a weighted sum over the covered pixels.
    across = []
    for y in range(top, top + side):
        row = rows[y]
        line = []
        for cells in ws:
            r = g = b = 0.0
            for s, f in cells:
                i = 3 * (left + s)
                r += row[i] * f
                g += row[i + 1] * f
                b += row[i + 2] * f
            line.append((r, g, b))
        across.append(line)
    out = []
    for cells in ws:
        line = bytearray()
        for x in range(size):
            r = g = b = 0.0
            for s, f in cells:
                pr, pg, pb = across[s][x]
                r += pr * f
                g += pg * f
                b += pb * f
            line += bytes(min(255, int(v + 0.5)) for v in (r, g, b))
        out.append(bytes(line))
    return out


def write_png(path, size, rows):
    chunk = lambda k, d: struct.pack(">I", len(d)) + k + d + struct.pack(">I", zlib.crc32(k + d) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    picture = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "brimwal-launcher.png")
    folder = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "icons")
    w, h, rows = read_png(picture)
    if LEFT + SIDE > w or TOP + SIDE > h:
        sys.exit("%s: %d x %d is too small for the icon square" % (picture, w, h))
    os.makedirs(folder, exist_ok=True)
    for size in SIZES:
        path = os.path.join(folder, "brimwal-launcher-%d.png" % size)
        write_png(path, size, scale_square(rows, LEFT, TOP, SIDE, size))
        print(path)


if __name__ == "__main__":
    main()
