#!/usr/bin/env python3
# make_glyphs.py: writes DotMatrixGlyphs.inc, the 5x7 dot patterns of the display mimic, from the
# public-domain X11 "misc-fixed" 5x7 font (Debian package xfonts-base, file 5x7.pcf.gz).
#
#   apt-get download xfonts-base && dpkg -x xfonts-base_*.deb x
#   zcat x/usr/share/fonts/X11/misc/5x7.pcf.gz > 5x7.pcf && pcf2bdf -o 5x7.bdf 5x7.pcf
#   python3 make_glyphs.py 5x7.bdf > DotMatrixGlyphs.inc
import sys

def read_bdf(path):
    glyphs = {}
    code = None
    rows = None
    bbx = None
    with open(path, encoding="latin-1") as bdf:
        for line in bdf:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "ENCODING":
                code = int(parts[1])
            elif parts[0] == "BBX":
                bbx = [int(p) for p in parts[1:5]]
            elif parts[0] == "BITMAP":
                rows = []
            elif parts[0] == "ENDCHAR":
                glyphs[code] = (bbx, rows)
                rows = None
            elif rows is not None:
                rows.append(int(parts[0], 16))
    return glyphs

def cell(glyph):
    # Places the glyph in the 5x7 cell (top row first, baseline above the last row); bit 4 is
    # the leftmost dot.
    (w, h, x, y), rows = glyph
    out = [0] * 7
    top = 5 - (h - 1 + y)  # ascent 6: the top row is y = 5, the last row y = -1 (descent)
    for i, r in enumerate(rows):
        row = top + i
        if 0 <= row < 7:
            out[row] = ((r >> 3) >> x) & 0x1F  # bitmap rows are byte-wide, left aligned
    return out

def main():
    glyphs = read_bdf(sys.argv[1])
    print("// DotMatrixGlyphs.inc: 5x7 dot patterns of Windows-1252 codes 0x20 to 0xFF, generated")
    print("// by make_glyphs.py from the public-domain X11 misc-fixed 5x7 font. One row per entry,")
    print("// top first; bit 4 is the leftmost dot. Codes without a character are blank.")
    for code in range(0x20, 0x100):
        try:
            ch = bytes([code]).decode("cp1252")
            point = ord(ch)
        except UnicodeDecodeError:
            ch, point = None, None
        glyph = glyphs.get(point) if point is not None else None
        rows = cell(glyph) if glyph else [0] * 7
        label = "none" if ch is None else ("U+%04X" % point)
        print("{{" + ", ".join("0x%02X" % r for r in rows) + "}},  // 0x%02X %s" % (code, label))

main()
