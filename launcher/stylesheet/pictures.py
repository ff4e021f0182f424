"""The listing's pictures: a 24x24 home for the location bar, one 16x16
icon per kind of entry and the two 10x6 sort arrows. Each function returns
a raster.Canvas."""

from raster import (Canvas, bitmap, circle, ellipse, hex_colour, minus, polygon, polyline,
                    rect, rounded_rect, segment, union)

# ------------------------------------------------------------ palette
OUTLINE = hex_colour("#8592A0")
PAPER = hex_colour("#FFFFFF")
PAPER_SHADE = hex_colour("#EEF1F4")
FOLD = hex_colour("#DDE3E9")
TEXT_GRAY = hex_colour("#A3ADB7")


# ------------------------------------------------------------ the sheet

def sheet(c):
    """A page with its top right corner folded over; the common ground of
    most file icons. Its writable face is x 3..13, y 5..15."""
    outer = polygon([(2, 0), (10, 0), (14, 4), (14, 16), (2, 16)])
    inner = polygon([(3, 1), (9.6, 1), (13, 4.4), (13, 15), (3, 15)])
    c.fill(outer, OUTLINE)
    c.fill(inner, PAPER, gradient=(PAPER, PAPER_SHADE, 1, 15))
    c.fill(polygon([(9, 0), (10, 0), (10, 4), (14, 4), (14, 5), (9, 5)]), OUTLINE)
    c.fill(polygon([(10, 1), (13, 4), (10, 4)]), FOLD)


def text_lines(c, colour, lines):
    for x0, y, x1 in lines:
        c.fill(rect(x0, y, x1, y + 1), colour)


def new(size=16):
    return Canvas(size, size)


# ------------------------------------------------------------ plain files

def icon_file():
    c = new()
    sheet(c)
    return c


def icon_txt():
    c = new()
    sheet(c)
    text_lines(c, TEXT_GRAY, [(4, 3, 8), (4, 6, 12), (4, 8, 11), (4, 10, 12), (4, 12, 9)])
    return c


def icon_doc():
    c = new()
    sheet(c)
    blue = hex_colour("#2B6CC4")
    c.fill(rect(4, 3, 8, 5), blue)
    text_lines(c, hex_colour("#6F9BD8"), [(4, 7, 12), (4, 9, 12), (4, 11, 12), (4, 13, 10)])
    return c


def icon_html():
    c = new()
    sheet(c)
    tag = bitmap(["..XX.XX..",
                  ".XX...XX.",
                  "XX.....XX",
                  ".XX...XX.",
                  "..XX.XX.."], 4, 8)
    c.fill(tag, hex_colour("#E8590C"))
    return c


def icon_xml():
    c = new()
    sheet(c)
    tag = bitmap(["..X..X.X..",
                  ".X...X..X.",
                  "X...X....X",
                  ".X..X...X.",
                  "..X.X..X.."], 3, 8)
    c.fill(tag, hex_colour("#2F9E44"))
    return c


def icon_css():
    c = new()
    sheet(c)
    braces = bitmap([".XX...XX.",
                     ".X.....X.",
                     ".X.....X.",
                     "X.......X",
                     ".X.....X.",
                     ".X.....X.",
                     ".XX...XX."], 4, 7)
    c.fill(braces, hex_colour("#1C6FD6"))
    c.fill(rect(7, 9, 9, 11), hex_colour("#1C6FD6"))
    return c


def badge(c, x0, y0, x1, y1, colour, letters, ink):
    c.fill(rounded_rect(x0, y0, x1, y1, 1.0), colour)
    c.fill(letters, ink)


LETTERS = {
    "J": ["..X", "..X", "..X", "X.X", ".X."],
    "S": [".XX", "X..", ".X.", "..X", "XX."],
    "P": ["XX.", "X.X", "XX.", "X..", "X.."],
    "D": ["XX.", "X.X", "X.X", "X.X", "XX."],
    "F": ["XXX", "X..", "XX.", "X..", "X.."],
}


def word(text, x0, y0):
    rows = ["", "", "", "", ""]
    for n, letter in enumerate(text):
        for k in range(5):
            rows[k] += ("." if n else "") + LETTERS[letter][k]
    return bitmap(rows, x0, y0)


def icon_js():
    c = new()
    sheet(c)
    badge(c, 4, 7, 13, 14, hex_colour("#F2C511"), word("JS", 5, 8), hex_colour("#3B3B3B"))
    return c


def icon_pdf():
    c = new()
    sheet(c)
    badge(c, 1, 8, 14, 15, hex_colour("#E03131"), word("PDF", 2, 9), PAPER)
    return c


def icon_zip():
    c = new()
    sheet(c)
    teeth = hex_colour("#5C6770")
    for y in range(0, 9):
        c.fill(rect(7 if y % 2 == 0 else 8, y + 1, 8 if y % 2 == 0 else 9, y + 2), teeth)
    c.fill(rounded_rect(6, 10, 10, 15, 1.0), teeth)
    c.fill(rect(7, 12, 9, 13), hex_colour("#C9D1D9"))
    return c


# ------------------------------------------------------------ pictures

def frame(c, x0, y0, x1, y1, border):
    c.fill(rounded_rect(x0, y0, x1, y1, 1.2), border)


def icon_img():
    """A photograph: sky, sun and hills."""
    c = new()
    frame(c, 0, 2, 16, 14, hex_colour("#6C7A89"))
    c.fill(rect(1, 3, 15, 13), PAPER, gradient=(hex_colour("#74C0FC"), hex_colour("#D0EBFF"), 3, 11))
    c.fill(circle(11.3, 6, 1.7), hex_colour("#FFD43B"))
    c.fill(polygon([(1, 13), (1, 9.5), (5, 6.5), (9, 10), (11, 8.6), (15, 11.5), (15, 13)]),
           hex_colour("#37B24D"))
    c.fill(polygon([(1, 13), (1, 11.8), (6, 10.6), (15, 12.6), (15, 13)]), hex_colour("#2B8A3E"))
    return c


def icon_pic():
    """A drawing: plain shapes on white, for pictures that are no photos."""
    c = new()
    frame(c, 0, 2, 16, 14, hex_colour("#8E7CC3"))
    c.fill(rect(1, 3, 15, 13), PAPER)
    c.fill(circle(5.5, 7.3, 2.8), hex_colour("#F03E3E"))
    c.fill(polygon([(10.5, 4.5), (14.2, 11.5), (6.8, 11.5)]), hex_colour("#FAB005"))
    c.fill(rect(3, 9, 7.5, 12.5), hex_colour("#228BE6"))
    return c


def icon_mov():
    """A strip of film with a play sign."""
    c = new()
    c.fill(rounded_rect(1, 1, 15, 14, 1.5), hex_colour("#343A40"))
    for y in range(2, 13, 2):
        c.fill(rect(2, y, 3, y + 1), PAPER)
        c.fill(rect(13, y, 14, y + 1), PAPER)
    c.fill(rect(4, 2, 12, 13), PAPER, gradient=(hex_colour("#5C7CFA"), hex_colour("#364FC7"), 2, 13))
    c.fill(polygon([(6.3, 4.5), (6.3, 10.5), (10.8, 7.5)]), PAPER)
    return c


def icon_snd():
    """Two beamed notes."""
    c = new()
    ink = hex_colour("#7048E8")
    c.fill(ellipse(4.2, 12.6, 2.4, 1.7, -0.35), ink)
    c.fill(ellipse(11.9, 11.1, 2.4, 1.7, -0.35), ink)
    c.fill(rect(5.4, 3.6, 6.6, 12.4), ink)
    c.fill(rect(13.1, 2.1, 14.3, 10.9), ink)
    c.fill(polygon([(5.4, 3.4), (14.3, 1.3), (14.3, 3.8), (5.4, 5.9)]), ink)
    return c


def icon_key():
    """A key, for licence files."""
    c = new()
    dark = hex_colour("#9C6B00")
    gold = hex_colour("#F5B700")
    shaft = [(6.5, 6.5), (14, 14)]
    c.fill(minus(union(circle(5, 5, 4.4), segment(shaft[0][0], shaft[0][1], shaft[1][0], shaft[1][1], 3.4),
                       polygon([(10.2, 12.6), (12.6, 10.2), (14.6, 12.2), (12.2, 14.6)])),
                 circle(4.2, 4.2, 0.9)), dark)
    c.fill(minus(union(circle(5, 5, 3.4), segment(6.5, 6.5, 13.6, 13.6, 1.6)), circle(4.2, 4.2, 1.3)),
           gold)
    c.fill(polygon([(11, 12.6), (12.6, 11), (13.6, 12), (12, 13.6)]), gold)
    return c


def icon_swf():
    """The flash mark: a white f on red."""
    c = new()
    c.fill(rounded_rect(1, 1, 15, 15, 3), PAPER,
           gradient=(hex_colour("#E03131"), hex_colour("#A61E1E"), 1, 15))
    white = PAPER
    c.fill(rect(6.5, 6, 8.5, 13), white)
    c.fill(polyline([(7.5, 6.5), (7.8, 4.6), (9.2, 3.8), (11, 3.8)], 2.0), white)
    c.fill(rect(4.5, 7.5, 11, 9.3), white)
    return c


# ------------------------------------------------------------ folders

FOLDER_BACK = hex_colour("#E3A52E")
FOLDER_EDGE = hex_colour("#B9831B")
FOLDER_FRONT_TOP = hex_colour("#FFD76E")
FOLDER_FRONT_BOTTOM = hex_colour("#F6B93B")


def folder(c):
    c.fill(union(polygon([(0.5, 3), (1.5, 2), (6, 2), (7.5, 3.5), (14.5, 3.5), (15.5, 4.5),
                          (15.5, 14), (0.5, 14)])), FOLDER_EDGE)
    c.fill(polygon([(1.5, 3), (5.6, 3), (7.1, 4.5), (14.5, 4.5), (14.5, 13), (1.5, 13)]), FOLDER_BACK)
    c.fill(rounded_rect(0.5, 6, 15.5, 14, 0.6), FOLDER_EDGE)
    c.fill(rect(1.5, 7, 14.5, 13), FOLDER_FRONT_TOP,
           gradient=(FOLDER_FRONT_TOP, FOLDER_FRONT_BOTTOM, 7, 13))


def icon_dir():
    c = new()
    folder(c)
    return c


def icon_pdir():
    """A folder with an arrow pointing up, to the parent."""
    c = new()
    folder(c)
    arrow = hex_colour("#8A5A00")
    c.fill(polygon([(8, 6.8), (12, 10.5), (9.2, 10.5), (9.2, 12.6), (6.8, 12.6), (6.8, 10.5),
                    (4, 10.5)]), arrow)
    return c


# ------------------------------------------------------------ home and arrows

def home():
    """A house in light colours, for the dark location bar."""
    c = Canvas(24, 24)
    light = hex_colour("#F1F3F5")
    c.fill(rect(15, 4, 17.5, 9), light)
    c.fill(polyline([(2.5, 12.3), (12, 3.4), (21.5, 12.3)], 2.6), light)
    c.fill(minus(polygon([(5.5, 11.5), (12, 5.6), (18.5, 11.5), (18.5, 21), (5.5, 21)]),
                 rect(10.3, 14.5, 13.7, 21)), light)
    return c


def sort_arrow(pointing_down):
    c = Canvas(10, 6)
    grey = hex_colour("#8C8C8C")
    if pointing_down:
        c.fill(polygon([(0.5, 0.5), (9.5, 0.5), (5, 5.5)]), grey)
    else:
        c.fill(polygon([(5, 0.5), (9.5, 5.5), (0.5, 5.5)]), grey)
    return c


def all_pictures():
    """Name -> canvas, in the order the stylesheet uses them."""
    return {
        "home": home(),
        "file": icon_file(),
        "dir": icon_dir(),
        "pdir": icon_pdir(),
        "swf": icon_swf(),
        "css": icon_css(),
        "xml": icon_xml(),
        "txt": icon_txt(),
        "key": icon_key(),
        "js": icon_js(),
        "zip": icon_zip(),
        "img": icon_img(),
        "pic": icon_pic(),
        "mov": icon_mov(),
        "snd": icon_snd(),
        "pdf": icon_pdf(),
        "doc": icon_doc(),
        "html": icon_html(),
        "sort_dn": sort_arrow(True),
        "sort_up": sort_arrow(False),
    }
