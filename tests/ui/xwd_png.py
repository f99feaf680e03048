"""The X screen as a PNG: `xwd -root` read and written out with zlib alone (24/32-bit TrueColor screens, as Xvfb
makes them). Used where the web view's own capture stalls."""
import os
import struct
import subprocess
import zlib


def capture(display, path):
    raw = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, check=True,
                         timeout=30).stdout
    (header_size, _version, _format, _depth, width, height, _xoff, byte_order, _unit, _bit_order, _pad, bpp,
     line, _visual, red, green, blue, _bits, _entries, ncolors) = struct.unpack(">20I", raw[:80])[:20]
    start = header_size + ncolors * 12
    shifts = [(m, (m & -m).bit_length() - 1) for m in (red, green, blue)]
    step = bpp // 8
    order = "<" if byte_order == 0 else ">"
    fmt = order + ("I" if step == 4 else "")
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        base = start + y * line
        for x in range(width):
            o = base + x * step
            if step == 4:
                (px,) = struct.unpack_from(fmt, raw, o)
            else:
                b = raw[o:o + 3]
                px = int.from_bytes(b, "little" if byte_order == 0 else "big")
            rows.extend(((px & m) >> s) & 0xFF for m, s in shifts)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)
