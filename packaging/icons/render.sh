#!/bin/sh
# Renders kelt.svg into the PNG sizes desktops use (needs rsvg-convert, Debian's librsvg2-bin).
set -e
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" kelt.svg -o "kelt-$size.png"
done
