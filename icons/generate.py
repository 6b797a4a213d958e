#!/usr/bin/env python3
"""Draws the application artwork (icon.svg) into the bundle icons and the raw 32x32 RGBA
window icon. Pure Python, no image library: run it after changing the artwork.

    python3 icons/generate.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TILE = (40.0, 40.0, 944.0, 220.0)  # x, y, size, corner radius
TILE_FROM, TILE_TO = (0xF7, 0xF6, 0xFF), (0xE5, 0xE0, 0xFA)
MARK_FROM, MARK_TO = (0xAA, 0xA5, 0xFF), (0x76, 0x6C, 0xE0)
HALF_WIDTH = 55.0


def mark_points():
    pts = [(235.0, 290.0), (480.0, 761.0)]
    (x0, y0), (cx, cy), (x1, y1) = (480.0, 761.0), (500.0, 800.0), (520.0, 760.0)
    for i in range(1, 17):
        t = i / 16
        pts.append(((1 - t) ** 2 * x0 + 2 * (1 - t) * t * cx + t * t * x1,
                    (1 - t) ** 2 * y0 + 2 * (1 - t) * t * cy + t * t * y1))
    pts.append((790.0, 268.0))
    return pts


SEGMENTS = list(zip(mark_points()[:-1], mark_points()[1:]))
MARK_BOX = (235.0, 268.0, 790.0, 780.0)


def lerp(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def in_tile(x, y):
    tx, ty, size, r = TILE
    if not (tx <= x <= tx + size and ty <= y <= ty + size):
        return False
    cx = min(max(x, tx + r), tx + size - r)
    cy = min(max(y, ty + r), ty + size - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_mark(x, y):
    for (ax, ay), (bx, by) in SEGMENTS:
        dx, dy = bx - ax, by - ay
        length = dx * dx + dy * dy
        t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length))
        px, py = ax + t * dx - x, ay + t * dy - y
        if px * px + py * py <= HALF_WIDTH * HALF_WIDTH:
            return True
    return False


def sample(x, y):
    """Premultiplied colour and coverage of one point of the 1024 canvas."""
    if not in_tile(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    if on_mark(x, y):
        x0, y0, x1, y1 = MARK_BOX
        t = ((x - x0) / (x1 - x0) + (y - y0) / (y1 - y0)) / 2
        return lerp(MARK_FROM, MARK_TO, t) + (1.0,)
    t = ((x - TILE[0]) + (y - TILE[1])) / (2 * TILE[2])
    return lerp(TILE_FROM, TILE_TO, t) + (1.0,)


def render(size):
    n = 4 if size <= 128 else 3
    scale = 1024.0 / size
    out = bytearray()
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    c = sample((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale)
                    r, g, b, a = r + c[0] * c[3], g + c[1] * c[3], b + c[2] * c[3], a + c[3]
            if a == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    pngs = {size: png(size, render(size)) for size in (32, 128, 256)}
    write("32x32.rgba", render(32))
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]))
    write("icon.icns", icns([(b"icp5", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256])]))


if __name__ == "__main__":
    main()
