#!/usr/bin/env python3
"""Writes the local web page's files into the given directory; the build runs it and embeds
the result into the agent. Usage: make-web-ui.py OUTPUT_DIR

The page's sources are in scripts/web-ui/. The pictures are drawn here (plain gradients and
marks), so the page ships nothing that was not made for it. Asset names carry a content hash,
as a bundler would name them.
"""
import hashlib, os, struct, sys, zlib

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web-ui")


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def gradient(w, h, top, bottom):
    def px(x, y):
        t = y / max(1, h - 1)
        return bytes(int(a + (b - a) * t) for a, b in zip(top, bottom)) + b"\xff"
    return png(w, h, px)


def cloud_mark(size, fg, bg=None):
    # A rounded cloud-like disc pair: the product's mark.
    def px(x, y):
        cx, cy = x / size, y / size
        inside = ((cx - 0.38) ** 2 + (cy - 0.55) ** 2 < 0.06) or ((cx - 0.6) ** 2 + (cy - 0.48) ** 2 < 0.085) \
            or (0.3 < cx < 0.75 and 0.55 < cy < 0.75)
        if inside:
            return bytes(fg) + b"\xff"
        return (bytes(bg) + b"\xff") if bg else b"\x00\x00\x00\x00"
    return png(size, size, px)


def ico(png_bytes, size):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def hashed(name, ext, data):
    return "assets/%s-%s.%s" % (name, hashlib.sha256(data).hexdigest()[:8], ext)


def main(argv):
    if len(argv) != 2:
        print("usage: make-web-ui.py OUTPUT_DIR", file=sys.stderr)
        return 2
    root = argv[1]
    files = {}
    bg_asset = gradient(64, 256, (16, 24, 48), (40, 70, 120))
    logo_dark = cloud_mark(96, (20, 30, 60))
    bg_name = hashed("bg", "png", bg_asset)
    logo_dark_name = hashed("logo-dark", "png", logo_dark)
    files[bg_name] = bg_asset
    files[logo_dark_name] = logo_dark

    js = open(os.path.join(SRC, "app.js"), "rb").read()
    css = open(os.path.join(SRC, "app.css"), "rb").read().replace(b"BG_ASSET", bg_name.split("/", 1)[1].encode())
    old_js = open(os.path.join(SRC, "app-previous.js"), "rb").read()
    old_css = open(os.path.join(SRC, "app-previous.css"), "rb").read()
    js_name, css_name = hashed("index", "js", js), hashed("index", "css", css)
    files[js_name], files[css_name] = js, css
    files[hashed("index", "js", old_js)] = old_js
    files[hashed("index", "css", old_css)] = old_css

    html = open(os.path.join(SRC, "index.html"), "rb").read()
    html = html.replace(b"SCRIPT_ASSET", js_name.encode()).replace(b"STYLE_ASSET", css_name.encode())
    files["index.html"] = html

    white = (245, 247, 252)
    files["bg.png"] = gradient(32, 128, (12, 18, 36), (30, 52, 96))
    files["cloud-icon.png"] = cloud_mark(64, white)
    files["tavrilo-logo.png"] = cloud_mark(128, white)
    files["tavrilo-background.png"] = gradient(48, 192, (20, 30, 60), (60, 90, 150))
    for s in (192, 512):
        files["android-chrome-%dx%d.png" % (s, s)] = cloud_mark(s, white, (40, 80, 160))
    for s in (16, 32, 48):
        files["favicon-%dx%d.png" % (s, s)] = cloud_mark(s, white, (40, 80, 160))
    files["favicon.ico"] = ico(cloud_mark(32, white, (40, 80, 160)), 32)
    files["vite.svg"] = open(os.path.join(SRC, "mark.svg"), "rb").read()

    # Files of an earlier page go, so the embedded tree is exactly this page's.
    for folder, _, names in os.walk(root):
        for n in names:
            if os.path.relpath(os.path.join(folder, n), root) not in files:
                os.remove(os.path.join(folder, n))
    for path, data in files.items():
        full = os.path.join(root, path)
        if os.path.exists(full) and open(full, "rb").read() == data:
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
