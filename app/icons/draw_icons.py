#!/usr/bin/env python3
"""Draws the application icon at the sizes the shell ships: a rounded square
with a blue-to-violet gradient and a transparent margin, a white cloud with a
blue play triangle, and a white downward arrow below the cloud.
Run from this folder: python3 draw_icons.py"""
import struct
import zlib

SS = 4  # supersampling per axis


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def shade(u, v):
    """Colour of the unit-square point (u, v), or None for transparent."""
    if not inside_round_rect(u, v, 0.04, 0.04, 0.96, 0.96, 0.2):
        return None
    t = (u + v) / 2  # blue (top left) to violet (bottom right)
    bg = (int(59 + (139 - 59) * t), int(130 + (92 - 130) * t), int(246 + (246 - 246) * t))
    cloud = (in_circle(u, v, 0.36, 0.50, 0.14) or in_circle(u, v, 0.52, 0.40, 0.18) or
             in_circle(u, v, 0.68, 0.50, 0.13) or inside_round_rect(u, v, 0.24, 0.46, 0.80, 0.63, 0.08))
    play = in_triangle(u, v, (0.46, 0.40), (0.46, 0.58), (0.61, 0.49))
    arrow = (0.46 <= u <= 0.54 and 0.66 <= v <= 0.78) or in_triangle(u, v, (0.38, 0.76), (0.62, 0.76), (0.50, 0.88))
    if cloud and play:
        return (37, 99, 235)
    if cloud or arrow:
        return (255, 255, 255)
    return bg


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade((px + (sx + 0.5) / SS) / size, (py + (sy + 0.5) / SS) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SS * SS)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
    with open(name, "wb") as f:
        f.write(draw(size))
