#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb, on a free display), with
# Qt's X11 platform, and passes on its exit status.
# Usage: with_xvfb.sh COMMAND [ARGUMENT]...
set -euo pipefail
command -v Xvfb >/dev/null || { echo "with_xvfb: Xvfb missing (Debian package xvfb)" >&2; exit 1; }
log=$(mktemp)
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp >"$log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$log"' EXIT
read -r -t 30 -u "$displayfd" number || { echo "with_xvfb: Xvfb did not start: $(cat "$log")" >&2; exit 1; }
status=0
env -u WAYLAND_DISPLAY DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
