#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb, on a free display), with
# Qt's X11 platform, and passes on its exit status.
# Usage: with_xvfb.sh [--screen WIDTHxHEIGHT] COMMAND [ARGUMENT]...
set -euo pipefail
size=1920x1080
if [ "${1:-}" = --screen ]; then
    size=${2:?usage: with_xvfb.sh [--screen WIDTHxHEIGHT] COMMAND [ARGUMENT]...}
    shift 2
fi
# shellcheck source=xvfb.sh
source "$(dirname "$0")/xvfb.sh"
log=$(mktemp)
trap 'kill "${xvfb_pid:-}" 2>/dev/null || true; wait "${xvfb_pid:-}" 2>/dev/null || true; rm -f "$log"' EXIT
start_xvfb "$log" "$size" -dpi 100 || { echo "with_xvfb: Xvfb could not be started" >&2; exit 1; }
status=0
QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
