#!/usr/bin/env bash
# Draws the agent's icons (original artwork: two sync arcs around a folder dot
# on the page's dark background) with ImageMagick, in every size the settings
# list. Run it after changing the artwork; the results are committed.
set -euo pipefail
cd "$(dirname "$0")/../icons"
convert=/usr/bin/convert
accent='#e89568'; bg='#1c1b1a'; light='#f2ede8'

master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT
"$convert" -size 512x512 xc:none \
  -fill "$bg" -draw 'roundrectangle 16,16 496,496 96,96' \
  -fill none -stroke "$accent" -strokewidth 44 \
  -draw 'arc 106,106 406,406 200,340' \
  -draw 'arc 106,106 406,406 20,160' \
  -stroke none -fill "$accent" \
  -draw 'polygon 392,168 452,232 352,250' \
  -draw 'polygon 120,344 60,280 160,262' \
  -fill "$light" -draw 'roundrectangle 196,214 316,304 14,14' \
  -draw 'roundrectangle 196,196 250,230 10,10' \
  "PNG32:$master"

for size in 32 128; do
  "$convert" "$master" -resize ${size}x${size} "PNG32:${size}x${size}.png"
done
"$convert" "$master" -resize 256x256 "PNG32:128x128@2x.png"
"$convert" "$master" -resize 32x32 "PNG32:tray.png"

# The tray's state icons: the artwork with a badge in the lower right corner,
# a colour and a sign per state (drawn at 512, then reduced like the rest).
badge() {  # <file> <colour> <sign: draw primitives on a 512 canvas, white>
  "$convert" "$master" \
    -fill "$bg" -draw 'circle 384,384 384,244' \
    -fill "$2" -draw 'circle 384,384 384,268' \
    -fill white -stroke white -strokewidth 0 -draw "$3" \
    -resize 32x32 "PNG32:$1"
}
badge tray-up-to-date.png '#3fa34d' "stroke-width 30 fill none line 330,388 372,430 line 372,430 446,346"
badge tray-syncing.png '#3b82c4' "stroke-width 0 polygon 334,330 334,438 442,384"
badge tray-offline.png '#8a8580' "stroke-width 0 rectangle 318,370 450,398"
badge tray-error.png '#d13b3b' "stroke-width 0 rectangle 370,306 398,412 circle 384,446 384,462"
badge tray-paused.png '#6b7c93' "stroke-width 0 rectangle 338,330 370,438 rectangle 398,330 430,438"
badge tray-not-set-up.png '#c9a227' "stroke-width 0 circle 328,384 328,400 circle 384,384 384,400 circle 440,384 440,400"
"$convert" "$master" -define icon:auto-resize=256,128,64,48,32,16 icon.ico

# ICNS: a header and one PNG entry per size (ic07 = 128, ic08 = 256, ic09 = 512).
python3 - "$master" <<'PY'
import struct, subprocess, sys
entries = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512)):
    png = subprocess.run(["/usr/bin/convert", sys.argv[1], "-resize", f"{size}x{size}", "PNG32:-"],
                         check=True, capture_output=True).stdout
    entries += kind + struct.pack(">I", len(png) + 8) + png
with open("icon.icns", "wb") as out:
    out.write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
