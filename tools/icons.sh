#!/usr/bin/env bash
# Renders the icon's SVG into the PNG sizes kept beside it in data/icons/,
# which the window and the hicolor theme use where pixels are needed. Run it
# after changing the SVG, and commit what it writes; the test suite says
# when the two no longer match.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh librsvg2-bin

svg=data/io.github.blockedit.blockedit.svg
mkdir -p data/icons
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" "$svg" --output "data/icons/$size.png"
done
echo "icons: wrote data/icons/{16,22,24,32,48,64,128,256}.png from $svg"
