#!/usr/bin/python3
"""Makes the image codec fixtures of tests/scripts/image-codecs.data once.

Each fixture NAME is written by Pillow, ImageMagick or (for the variants
neither writes: RLE4, grey 2/4-bit...) by a few lines here; NAME.pixels is the
same picture as decoded by ImageMagick, in the interpreter's own layout (one
little-endian word 0xAARRGGBB per pixel, A a transparency: 0 opaque). The
tools are needed only to remake the fixtures, never by the tests.
Usage: tools/make-image-fixtures.py DIR
"""
import io
import os
import struct
import subprocess
import sys
import zlib

from PIL import Image

out = sys.argv[1]
W, H = 13, 7


def picture(w=W, h=H, seed=0):
    img = Image.new("RGB", (w, h))
    for y in range(h):
        for x in range(w):
            img.putpixel((x, y), ((x * 19 + seed * 7) % 256, (y * 37 + x * 3) % 256, (x * y * 11 + seed * 50) % 256))
    return img


def path(name):
    return os.path.join(out, name)


def magick(*args):
    subprocess.run(["/usr/bin/convert", *args], check=True)


def reference(name, frames=1, alpha_rule="png"):
    """ImageMagick's decoding, 16 bits a sample, in our pixel layout."""
    raw = subprocess.run(["/usr/bin/convert", path(name), "-depth", "16", "-endian", "MSB", "rgba:-"],
                         check=True, capture_output=True).stdout
    words = []
    for i in range(0, len(raw), 8):
        r, g, b, a = struct.unpack(">4H", raw[i:i + 8])
        colour = (r >> 8) << 16 | (g >> 8) << 8 | (b >> 8)
        if a == 0xFFFF:
            words.append(colour)
        elif alpha_rule == "gif":  # transparent entries keep their colour
            words.append(colour | 0xFF000000)
        elif a == 0:
            words.append(0xFF000000)
        else:
            words.append(colour | ((0xFFFF - a) // 257) << 24)
    with open(path(name + ".pixels"), "wb") as f:
        f.write(struct.pack("<%dI" % len(words), *words))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_by_hand(name, w, h, depth, colour_type, rows, plte=None, trns=None, filters=(0,), idat_parts=1):
    """rows: packed row bytes. Filters cycle through rows (applied here)."""
    bpp = max(1, {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type] * depth // 8)
    raw, prior = b"", bytes(len(rows[0]))
    for i, row in enumerate(rows):
        kind = filters[i % len(filters)]
        out_row = bytearray()
        for x, v in enumerate(row):
            a = row[x - bpp] if x >= bpp else 0
            b = prior[x]
            c = prior[x - bpp] if x >= bpp else 0
            if kind == 0: pred = 0
            elif kind == 1: pred = a
            elif kind == 2: pred = b
            elif kind == 3: pred = (a + b) // 2
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
            out_row.append((v - pred) & 255)
        raw += bytes([kind]) + out_row
        prior = row
    data = zlib.compress(raw, 9)
    body = png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0))
    body += png_chunk(b"zzZz", b"an unknown ancillary chunk")
    if plte: body += png_chunk(b"PLTE", plte)
    if trns is not None: body += png_chunk(b"tRNS", trns)
    step = (len(data) + idat_parts - 1) // idat_parts
    for i in range(0, len(data), step):
        body += png_chunk(b"IDAT", data[i:i + step])
    with open(path(name), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + body + png_chunk(b"IEND", b""))


def pack(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, n = bytearray(), 0, 0
    for s in samples:
        acc = acc << depth | s
        n += depth
        if n == 8:
            out.append(acc); acc = n = 0
    if n:
        out.append(acc << (8 - n))
    return bytes(out)


base = picture()
rgba = base.convert("RGBA")
for y in range(H):
    for x in range(W):
        r, g, b, _ = rgba.getpixel((x, y))
        rgba.putpixel((x, y), (r, g, b, (x * 40 + y * 30) % 256))
rgba.putpixel((0, 0), (1, 2, 3, 0))
rgba.putpixel((1, 0), (4, 5, 6, 255))
quant16 = base.quantize(16)
quant4 = base.quantize(4)
quant2 = base.quantize(2)

# ---- PNG --------------------------------------------------------------------------------------
base.save(path("rgb8.png"))
rgba.save(path("rgba8.png"))
base.convert("L").save(path("grey8.png"))
base.convert("1").save(path("grey1.png"))
base.convert("LA").save(path("greyalpha8.png"))
base.convert("L").save(path("grey8-trns.png"), transparency=base.convert("L").getpixel((3, 3)))
base.save(path("rgb8-trns.png"), transparency=base.getpixel((5, 2)))
base.quantize(200).save(path("palette8.png"))
quant16.save(path("palette4.png"), bits=4)
quant4.save(path("palette2.png"), bits=2)
quant2.save(path("palette1.png"), bits=1)
pt = base.quantize(16)
pt.info["transparency"] = bytes([0, 128, 255, 7])
pt.save(path("palette4-trns.png"), bits=4, transparency=bytes([0, 128, 255, 7]))
magick(path("rgb8.png"), "-interlace", "PNG", "PNG24:" + path("rgb8-interlaced.png"))
magick(path("rgba8.png"), "-interlace", "PNG", "PNG32:" + path("rgba8-interlaced.png"))
magick(path("rgba8.png"), "-interlace", "PNG", "-define", "png:bit-depth=16", "PNG64:" + path("rgba16-interlaced.png"))
magick(path("rgba8.png"), "-define", "png:bit-depth=16", "PNG64:" + path("rgba16.png"))
magick(path("rgb8.png"), "-define", "png:bit-depth=16", "PNG48:" + path("rgb16.png"))
# Grey of every depth, grey+alpha 16, 16-bit alpha not a multiple of 257, by hand.
for depth in (2, 4, 16):
    top = (1 << depth) - 1
    rows = [pack([((x * 5 + y * 3) * top // 30) % (top + 1) for x in range(W)], depth) for y in range(H)]
    png_by_hand("grey%d.png" % depth, W, H, depth, 0, rows, filters=(0, 1, 2, 3, 4))
rows = [pack(sum(([(x * 4000 + y) % 65536, (x * 5000 + y * 777) % 65536] for x in range(W)), []), 16) for y in range(H)]
png_by_hand("greyalpha16.png", W, H, 16, 4, rows, filters=(4, 3, 2, 1, 0))
rows = [pack(sum(([x * 20, y * 30, x * y, (x * 21 + y * 9) % 256] for x in range(W)), []), 8) for y in range(H)]
png_by_hand("rgba8-filters-split.png", W, H, 8, 6, rows, filters=(0, 1, 2, 3, 4), idat_parts=4)
rows = [pack(sum(([x * 5000, y * 9000, 65535 - x * 3000] for x in range(W)), []), 16) for y in range(H)]
png_by_hand("rgb16-trns.png", W, H, 16, 2, rows, trns=struct.pack(">3H", 2 * 5000, 3 * 9000, 65535 - 2 * 3000),
            filters=(1, 4))
png_by_hand("grey4-trns.png", W, H, 4, 0, [pack([(x + y) % 16 for x in range(W)], 4) for y in range(H)],
            trns=struct.pack(">H", 5), filters=(2,))
Image.open(path("grey8.png")).save(path("grey8-interlaced-src.png"))
magick(path("grey8.png"), "-interlace", "PNG", "-define", "png:color-type=0", path("grey8-interlaced.png"))
os.remove(path("grey8-interlaced-src.png"))
picture(1, 1).save(path("one-pixel.png"))
magick(path("one-pixel.png"), "-interlace", "PNG", "PNG24:" + path("one-pixel-interlaced.png"))
magick(path("palette4.png"), "-interlace", "PNG", "-define", "png:color-type=3", path("palette-interlaced.png"))
for name in sorted(os.listdir(out)):
    if name.endswith(".png"):
        reference(name)

# ---- BMP --------------------------------------------------------------------------------------
base.save(path("rgb24.bmp"))
base.convert("RGBA").save(path("rgb32.bmp"))  # 32-bit BI_RGB, B G R and an unused byte
base.quantize(200).save(path("palette8.bmp"))
base.convert("1").save(path("mono1.bmp"))
magick(path("palette4.png"), "-type", "Palette", "BMP3:" + path("palette4.bmp"))
magick(path("palette8.png"), "-type", "Palette", "-compress", "RLE", "BMP3:" + path("rle8.bmp"))
magick(path("rgb8.png"), "-type", "TrueColor", "BMP2:" + path("os2-24.bmp"))
magick(path("rgb8.png"), "-type", "TrueColor", "BMP:" + path("v5-24.bmp"))
magick(path("palette8.png"), "-type", "Palette", "BMP:" + path("v5-palette8.bmp"))


def rle4_bmp(name):
    """RLE4 by hand: encoded runs and absolute runs, an end-of-line per row."""
    pal = quant16.getpalette()[:48]
    idx = [[quant16.getpixel((x, y)) for x in range(W)] for y in range(H)]
    data = bytearray()
    for y in reversed(range(H)):
        row = idx[y]
        data += bytes([4, row[0] << 4 | row[1]])             # an encoded run of 4 alternating nibbles
        rest = row[4:]
        n = len(rest)
        data += bytes([0, n]) + pack(rest, 4)                # an absolute run
        if ((n + 1) // 2) % 2: data.append(0)
        data += b"\x00\x00"
    data += b"\x00\x01"
    table = b"".join(bytes([pal[3 * i + 2], pal[3 * i + 1], pal[3 * i], 0]) for i in range(16))
    offset = 14 + 40 + len(table)
    header = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 4, 2, len(data), 0, 0, 16, 0)
    with open(path(name), "wb") as f:
        f.write(header + info + table + data)
    # What the runs mean: the first four pixels alternate the first two indexes.
    for y in range(H):
        idx[y][2], idx[y][3] = idx[y][0], idx[y][1]


rle4_bmp("rle4.bmp")
for name in sorted(os.listdir(out)):
    if name.endswith(".bmp"):
        reference(name)

# ---- GIF --------------------------------------------------------------------------------------
quant16.save(path("plain.gif"), interlace=False)
quant16.save(path("interlaced.gif"), interlace=True)
picture(5, 3).quantize(8).save(path("interlaced-3-rows.gif"), interlace=True)
quant16.save(path("transparent.gif"), transparency=3, interlace=False)
frames = [picture(seed=s).quantize(16) for s in (1, 2, 3)]
frames[0].save(path("animated.gif"), save_all=True, append_images=frames[1:], optimize=False,
               interlace=False, transparency=2, disposal=1, duration=100)
big = Image.new("RGB", (40, 30))
for y in range(30):
    for x in range(40):
        big.putpixel((x, y), ((x * 7) % 256, (y * 9) % 256, ((x ^ y) * 13) % 256))
big.quantize(256).save(path("lzw-256.gif"))  # long enough to fill the code table
for name in sorted(os.listdir(out)):
    if name.endswith(".gif"):
        reference(name, alpha_rule="gif")

# ---- JPEG -------------------------------------------------------------------------------------
big.save(path("baseline.jpg"), quality=85)
big.save(path("progressive.jpg"), quality=85, progressive=True)
big.convert("L").save(path("grey.jpg"), quality=90)
big.save(path("subsampled.jpg"), quality=70, subsampling=2)
for name in sorted(os.listdir(out)):
    if name.endswith(".jpg"):
        reference(name)
