#!/usr/bin/env bash
# The editor with a screen reader's plumbing, end to end: a private D-Bus
# session, the AT-SPI bus and registry it starts on demand, the editor on X11
# (Xvfb) with accessibility turned on as a screen reader turns it on, and a
# client (tests/atspi_client.py, pyatspi) that answers the dialog, finds a
# box by its name and invokes its action. The file must then hold the edit.
# Usage: atspi_test.sh EDITOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=desktop_session.sh
source "$here/desktop_session.sh"

if [ "${1:-}" != --inside-session ]; then
    editor=${1:?usage: atspi_test.sh EDITOR}
    for tool in dbus-run-session dbus-send Xvfb xprop /usr/libexec/at-spi-bus-launcher; do
        command -v "$tool" >/dev/null \
            || fail "$tool missing (Debian packages dbus, at-spi2-core, xvfb and x11-utils)"
    done
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "pyatspi missing (Debian package python3-pyatspi)"

    run_in_session "$0" "$editor"
fi
work=$2 editor=$3

# Forty zero blocks with correct check bytes (FF, 00).
file=$work/blocks.bin
for _ in $(seq 40); do printf '\0\0\0\0\0\0\0\0\377\0'; done >"$file"

enable_accessibility

QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 "$editor" >/dev/null 2>"$work/editor.log" &
editor_pid=$!

status=0
timeout -k 5 240 /usr/bin/python3 "$here/atspi_client.py" "$file" "Block 3, byte 2, bit 2" || status=$?
kill "$editor_pid" 2>/dev/null || true
wait "$editor_pid" 2>/dev/null || true
[ "$status" = 0 ] || fail "the AT-SPI client failed (status $status); the editor said: $(tail -n 5 "$work/editor.log")"

# Block 3 (offset 20): bit 2 of byte 2 set, check bytes BF and 01.
expected=$work/expected.bin
{
    for _ in 1 2; do printf '\0\0\0\0\0\0\0\0\377\0'; done
    printf '\0\100\0\0\0\0\0\0\277\1'
    for _ in $(seq 37); do printf '\0\0\0\0\0\0\0\0\377\0'; done
} >"$expected"
cmp "$file" "$expected" || fail "the file does not hold the edit made through AT-SPI"
echo "atspi: the box's action over AT-SPI edited the file"
