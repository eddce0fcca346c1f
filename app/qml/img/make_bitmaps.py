#!/usr/bin/env python3
"""Draws the screens' bitmap images: the tray icons (PNG), the program icon (ICO) and the
connecting animation (GIF). Standard library only; run it from this folder to remake them."""
import math
import struct
import zlib

BLUE = (7, 112, 235)
GREY = (150, 158, 168)
WHITE = (255, 255, 255)


def disc_pixels(size, colour, inner=None):
    """RGBA rows of a filled disc with anti-aliased edge and an optional centre dot."""
    rows = []
    c = (size - 1) / 2.0
    r = size / 2.0 - 0.5
    for y in range(size):
        row = []
        for x in range(size):
            d = math.hypot(x - c, y - c)
            a = max(0.0, min(1.0, r - d + 0.5))
            rgb = colour
            if inner and d <= inner[1]:
                rgb = inner[0]
            row.append((rgb[0], rgb[1], rgb[2], int(round(a * 255))))
        rows.append(row)
    return rows


def link_mark(rows, colour, connected):
    """Two plug halves, joined when connected, apart when not."""
    size = len(rows)
    gap = 0 if connected else max(2, size // 8)
    mid = size // 2
    thick = max(2, size // 10)
    for y in range(mid - thick, mid + thick):
        for x in range(size // 4, size - size // 4):
            if not connected and mid - gap <= x < mid + gap:
                continue
            r, g, b, a = rows[y][x]
            rows[y][x] = (colour[0], colour[1], colour[2], a)
    return rows


def png(rows):
    h = len(rows)
    w = len(rows[0])
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An ICO of 32-bit BMP entries (with their AND masks), one per RGBA picture."""
    entries = []
    for rows in images:
        h = len(rows)
        w = len(rows[0])
        header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        xor = b"".join(bytes(v for px in row for v in (px[2], px[1], px[0], px[3])) for row in reversed(rows))
        mask_stride = ((w + 31) // 32) * 4
        mask = bytes(mask_stride * h)
        entries.append((w, h, header + xor + mask))
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for w, h, data in entries:
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(d for _, _, d in entries)


def lzw(indices, min_size):
    """GIF's LZW of palette indices."""
    clear = 1 << min_size
    end = clear + 1
    table = {(i,): i for i in range(clear)}
    nxt = end + 1
    size = min_size + 1
    out = bytearray()
    acc = 0
    nacc = 0

    def emit(code):
        nonlocal acc, nacc
        acc |= code << nacc
        nacc += size
        while nacc >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nacc -= 8

    emit(clear)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        emit(table[w])
        if nxt < 4096:
            table[wk] = nxt
            nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            nxt = end + 1
            size = min_size + 1
        w = (k,)
    if w:
        emit(table[w])
    emit(end)
    if nacc:
        out.append(acc & 0xFF)
    return bytes(out)


def spinner_gif(size=48, frames=12, dots=12):
    """A ring of dots whose brightest dot goes round; palette: background, then shades."""
    shades = 8
    palette = [(233, 236, 240)]  # the window colour
    for s in range(shades):
        t = s / (shades - 1)
        palette.append(tuple(int(round(233 + (BLUE[i] - 233) * t)) for i in range(3)))
    while len(palette) < 16:
        palette.append((0, 0, 0))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", size, size, 0xF3, 0, 0)  # global table of 16 colours
    out += b"".join(bytes(c) for c in palette)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    c = (size - 1) / 2.0
    ring = size * 0.36
    dot = size * 0.08
    for f in range(frames):
        pix = [0] * (size * size)
        for d in range(dots):
            ang = 2 * math.pi * d / dots
            cx = c + ring * math.cos(ang)
            cy = c + ring * math.sin(ang)
            age = (f - d * frames / dots) % frames
            shade = 1 + int((shades - 1) * (1 - age / frames))
            for y in range(int(cy - dot) - 1, int(cy + dot) + 2):
                for x in range(int(cx - dot) - 1, int(cx + dot) + 2):
                    if 0 <= x < size and 0 <= y < size and math.hypot(x - cx, y - cy) <= dot:
                        pix[y * size + x] = shade
        out += b"\x21\xF9\x04\x04" + struct.pack("<H", 8) + b"\x00\x00"  # 80 ms a frame
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        data = lzw(pix, 4)
        out += b"\x04"
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            out += bytes([len(block)]) + block
        out += b"\x00"
    out += b"\x3B"
    return bytes(out)


def main():
    with open("work_connect.png", "wb") as f:
        f.write(png(link_mark(disc_pixels(32, BLUE), WHITE, True)))
    with open("work_unconnect.png", "wb") as f:
        f.write(png(link_mark(disc_pixels(32, GREY), WHITE, False)))
    with open("new_logo.ico", "wb") as f:
        f.write(ico([link_mark(disc_pixels(s, BLUE), WHITE, True) for s in (16, 32, 48)]))
    with open("loadinggif2.gif", "wb") as f:
        f.write(spinner_gif())


if __name__ == "__main__":
    main()
