#!/usr/bin/env bash
# Renders the real window under Xvfb with a sample file and writes
# docs/screenshot.png. Run it again whenever the window's look changes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh g++ make cmake qtbase5-dev qtbase5-dev-tools libqt5svg5 fonts-dejavu-core \
    xvfb xauth xdotool imagemagick
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target blockedit -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

sample=$work/sample.bin
bash tools/sample.sh > "$sample"

Xvfb :97 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
export DISPLAY=:97
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

build/app/blockedit >/dev/null 2>&1 &
xdotool search --sync --name '^Open file$' >/dev/null
sleep 0.5
xdotool type --delay 5 "$sample"
xdotool key Return
window=$(xdotool search --sync --name '^MainWindow$' | head -n 1)
sleep 1
mkdir -p docs
import -window "$window" docs/screenshot.png
echo "wrote docs/screenshot.png ($(identify -format '%wx%h' docs/screenshot.png))"
