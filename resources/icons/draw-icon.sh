#!/usr/bin/env bash
# Draws the application icon (a small green board with a chip, a red and a
# green LED) at 48, 32 and 16 pixels, 32 bits per pixel, and packs the three
# into brenvo.ico. Needs ImageMagick. Run from this folder; commit the results.
set -euo pipefail
cd "$(dirname "$0")"

draw() {  # size in pixels; drawn at 48 and scaled down
  local size=$1
  convert -size 48x48 xc:none \
    -fill '#1f7a4d' -stroke '#0f4d2e' -strokewidth 2 -draw 'roundrectangle 3,7 44,40 5,5' \
    -fill '#d9b44a' -stroke none -draw 'rectangle 7,11 10,14' -draw 'rectangle 7,33 10,36' \
    -draw 'rectangle 37,11 40,14' -draw 'rectangle 37,33 40,36' \
    -fill '#2a2f36' -draw 'rectangle 8,19 23,34' \
    -fill '#c8ccd2' -draw 'rectangle 10,17 11,19' -draw 'rectangle 14,17 15,19' \
    -draw 'rectangle 18,17 19,19' -draw 'rectangle 10,34 11,36' -draw 'rectangle 14,34 15,36' \
    -draw 'rectangle 18,34 19,36' \
    -fill '#e53935' -stroke '#7f1d1d' -strokewidth 1.5 -draw 'circle 33,19 38,19' \
    -fill '#43d162' -stroke '#14532d' -strokewidth 1.5 -draw 'circle 33,31 38,31' \
    -fill '#ffffffb0' -stroke none -draw 'circle 31.5,17.5 32.8,17.5' -draw 'circle 31.5,29.5 32.8,29.5' \
    -filter Lanczos -resize "${size}x${size}" "PNG32:brenvo-${size}.png"
}

for size in 48 32 16; do
  draw "$size"
done
convert brenvo-16.png brenvo-32.png brenvo-48.png brenvo.ico
