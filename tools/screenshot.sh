#!/usr/bin/env bash
# Renders the real window under Xvfb with a sample file and writes
# docs/screenshot.png; with a style's name (bash tools/screenshot.sh
# Adwaita-Dark, from adwaita-qt), docs/screenshot-adwaita-dark.png in that
# style. Run it again whenever the window's look changes.
# Xvfb takes a display number that is free, and no wait lasts more than
# 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

style=${1:-}
out=docs/screenshot.png
extra=()
if [ -n "$style" ]; then
    out=docs/screenshot-$(echo "$style" | tr '[:upper:]' '[:lower:]').png
    extra=(adwaita-qt)
fi
bash tools/deps.sh --build-deps nocheck fonts-dejavu-core xvfb xauth xdotool x11-utils \
    imagemagick "${extra[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target blockedit -j"$(nproc)" >/dev/null

fail() { echo "screenshot: $*" >&2; exit 1; }
# shellcheck source=../tests/find_window.sh
source tests/find_window.sh
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

sample=$work/sample.bin
bash tools/sample.sh > "$sample"

# shellcheck source=../tests/xvfb.sh
source tests/xvfb.sh
start_xvfb "$work/xvfb.log" || fail "no X server"
# As a desktop at 100 % sets it. Without it, Qt 5 scales by the X server's
# own resolution, which Xvfb gives as 100 dpi: 104 %.
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t96\n')"


build/app/blockedit ${style:+-style "$style"} >"$work/editor.log" 2>&1 &
find_window '^Open file$' >/dev/null || fail "no \"Open file\" window within 30 s"
sleep 0.5
xdotool type --delay 5 "$sample"
xdotool key Return
main=$(find_window '^MainWindow$') || fail "no main window within 30 s"
sleep 1
mkdir -p docs
import -window "$main" "$out"
echo "wrote $out ($(identify -format '%wx%h' "$out")) from display $DISPLAY"
