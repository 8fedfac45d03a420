#!/usr/bin/env python3
"""Checks an .icns file made from the launcher's icons: the container is whole, and it holds the
sizes the Finder and the Dock ask for, each as big as its type says.

    check_icns.py ICON.icns
"""
import struct
import sys

# Element type -> edge in pixels. The classic types carry run-length coded pixels with a mask
# beside them; ic08 carries a compressed image.
WANTED = {"is32": 16, "il32": 32, "it32": 128, "ic08": 256}
MASKS = {"is32": "s8mk", "il32": "l8mk", "it32": "t8mk"}


def main(path):
    data = open(path, "rb").read()
    if len(data) < 8 or data[:4] != b"icns":
        return f"{path}: not an icns file"
    if struct.unpack(">I", data[4:8])[0] != len(data):
        return f"{path}: the header's length is not the file's"
    elements = {}
    at = 8
    while at < len(data):
        if at + 8 > len(data):
            return f"{path}: an element header is cut off at {at}"
        kind = data[at:at + 4].decode("latin-1")
        size = struct.unpack(">I", data[at + 4:at + 8])[0]
        if size < 8 or at + size > len(data):
            return f"{path}: element {kind} runs past the end"
        elements[kind] = data[at + 8:at + size]
        at += size
    for kind, edge in WANTED.items():
        if kind not in elements:
            return f"{path}: no {edge}x{edge} icon ({kind})"
        if kind in MASKS:
            mask = elements.get(MASKS[kind], b"")
            if len(mask) != edge * edge:
                return f"{path}: the mask of the {edge}x{edge} icon has {len(mask)} bytes"
    # ic08 holds a PNG or a JPEG 2000 image (png2icns writes the latter).
    image = elements["ic08"]
    if image[:8] == b"\x89PNG\r\n\x1a\n":
        width, height = struct.unpack(">II", image[16:24])
    elif image[:12] == b"\x00\x00\x00\x0cjP  \r\n\x87\n" and b"ihdr" in image[:200]:
        at = image.index(b"ihdr") + 4
        height, width = struct.unpack(">II", image[at:at + 8])
    else:
        return f"{path}: the 256x256 icon is neither PNG nor JPEG 2000"
    if (width, height) != (256, 256):
        return f"{path}: the 256x256 icon is {width}x{height}"
    return None


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problem = main(sys.argv[1])
    if problem:
        sys.exit(problem)
    print(f"{sys.argv[1]}: {', '.join(f'{e}x{e}' for e in WANTED.values())} present")
