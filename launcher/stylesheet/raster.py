"""A very small raster toolkit for drawing the listing's pictures: shapes
are point tests, painted with 4x4 supersampling for smooth edges, and the
result is written as a PNG with nothing but zlib and struct."""

import struct
import zlib

SUBSAMPLES = 4


def hex_colour(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255.0, int(text[2:4], 16) / 255.0,
            int(text[4:6], 16) / 255.0, alpha)


# ------------------------------------------------------------------ shapes
# A shape is a function (x, y) -> bool over continuous coordinates; the
# pixel in column i, row j covers [i, i+1) x [j, j+1).

def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ellipse(cx, cy, rx, ry, angle_slope=0.0):
    # angle_slope tilts the ellipse: y is sheared by slope * (x - cx).
    def inside(x, y):
        dx = x - cx
        dy = y - cy - angle_slope * dx
        return (dx / rx) ** 2 + (dy / ry) ** 2 <= 1.0
    return inside


def polygon(points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y):
                cross = xa + (y - ya) * (xb - xa) / (yb - ya)
                if x < cross:
                    result = not result
        return result
    return inside


def segment(xa, ya, xb, yb, width):
    """A stroke of the given width with round ends."""
    half = width / 2.0
    dx, dy = xb - xa, yb - ya
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = 0.0 if length2 == 0 else ((x - xa) * dx + (y - ya) * dy) / length2
        t = min(max(t, 0.0), 1.0)
        px, py = xa + t * dx, ya + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half
    return inside


def polyline(points, width):
    return union(*[segment(a[0], a[1], b[0], b[1], width) for a, b in zip(points, points[1:])])


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, *holes):
    return lambda x, y: shape(x, y) and not any(h(x, y) for h in holes)


def bitmap(rows, x0, y0):
    """Pixel art: rows of text where 'X' marks a pixel, placed at (x0, y0)."""
    cells = {(x0 + i, y0 + j) for j, row in enumerate(rows) for i, c in enumerate(row) if c == "X"}
    return lambda x, y: (int(x // 1), int(y // 1)) in cells


# ------------------------------------------------------------------ canvas

class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        # premultiplied red, green, blue, alpha per pixel
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def fill(self, shape, colour, gradient=None):
        """Paints the shape; gradient, when given, is (top colour, bottom
        colour, y0, y1) and replaces the plain colour."""
        step = 1.0 / SUBSAMPLES
        for j in range(self.height):
            for i in range(self.width):
                hits = 0
                for sy in range(SUBSAMPLES):
                    for sx in range(SUBSAMPLES):
                        if shape(i + (sx + 0.5) * step, j + (sy + 0.5) * step):
                            hits += 1
                if hits:
                    c = colour
                    if gradient:
                        top, bottom, y0, y1 = gradient
                        t = min(max((j + 0.5 - y0) / float(y1 - y0), 0.0), 1.0)
                        c = tuple(top[k] + (bottom[k] - top[k]) * t for k in range(4))
                    self._blend(i, j, c, hits / float(SUBSAMPLES * SUBSAMPLES))

    def _blend(self, i, j, colour, coverage):
        r, g, b, a = colour
        a *= coverage
        p = self.pixels[j * self.width + i]
        keep = 1.0 - a
        p[0] = r * a + p[0] * keep
        p[1] = g * a + p[1] * keep
        p[2] = b * a + p[2] * keep
        p[3] = a + p[3] * keep

    def rgba_rows(self):
        rows = []
        for j in range(self.height):
            row = bytearray()
            for i in range(self.width):
                r, g, b, a = self.pixels[j * self.width + i]
                if a <= 0.0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes(min(255, int(round(v / a * 255))) for v in (r, g, b))
                row.append(min(255, int(round(a * 255))))
            rows.append(bytes(row))
        return rows


# ------------------------------------------------------------------ PNG

def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filtered(row, previous, kind, bpp=4):
    out = bytearray([kind])
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = previous[i]
        c = previous[i - bpp] if i >= bpp else 0
        predictor = (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]
        out.append((x - predictor) & 0xFF)
    return bytes(out)


def png_bytes(canvas):
    """An 8-bit RGBA PNG; each row takes whichever filter packs smallest."""
    rows = canvas.rgba_rows()
    previous = bytes(len(rows[0]))
    raw = bytearray()
    for row in rows:
        candidates = [_filtered(row, previous, k) for k in range(5)]
        raw += min(candidates, key=lambda f: sum(v if v < 128 else 256 - v for v in f[1:]))
        previous = row
    header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) +
            _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b""))


def contact_sheet(canvases, scale, background="#F7F7F7", gap=4):
    """One enlarged picture of all canvases side by side, for looking at."""
    width = sum(c.width * scale + gap for c in canvases) + gap
    height = max(c.height for c in canvases) * scale + 2 * gap
    sheet = Canvas(width, height)
    bg = hex_colour(background)
    for p in sheet.pixels:
        p[:] = [bg[0], bg[1], bg[2], 1.0]
    x = gap
    for c in canvases:
        for j in range(c.height * scale):
            for i in range(c.width * scale):
                src = c.pixels[(j // scale) * c.width + i // scale]
                dst = sheet.pixels[(gap + j) * width + x + i]
                keep = 1.0 - src[3]
                for k in range(3):
                    dst[k] = src[k] + dst[k] * keep
        x += c.width * scale + gap
    return sheet
