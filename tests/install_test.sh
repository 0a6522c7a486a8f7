#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop
# expects there: the program, a valid .desktop entry, its icon, the
# AppStream metainfo and the manual page.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Any other command that fails ends the test saying which.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR

cmake --install "$build" --prefix "$prefix" >/dev/null

id=io.github.blockedit.blockedit
desktop=$prefix/share/applications/$id.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/$id.svg
metainfo=$prefix/share/metainfo/$id.metainfo.xml
manual=$prefix/share/man/man1/blockedit.1
[ -x "$prefix/bin/blockedit" ] || fail "no program at bin/blockedit"
[ -f "$desktop" ] || fail "no .desktop entry at $desktop"
[ -f "$icon" ] || fail "no icon at $icon"
grep -q '<svg' "$icon" || fail "the icon is not an SVG image"
# And drawn at the sizes where the desktop wants pixels.
for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x$size/apps/$id.png
    [ "$(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] \
        || fail "no PNG icon at $png"
done
[ -f "$metainfo" ] || fail "no AppStream metainfo at $metainfo"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
[ -f "$manual" ] || fail "no manual page at $manual"

command -v desktop-file-validate >/dev/null || fail "desktop-file-validate missing (Debian package desktop-file-utils)"
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate rejects $desktop: $report"
[ -z "$report" ] || fail "desktop-file-validate has remarks: $report"

key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = blockedit ] || fail "Exec should start the installed program without a file argument"
[ "$(key Icon)" = "$(basename "$icon" .svg)" ] || fail "Icon does not name the installed icon"
# One main category, or the menu shows the program twice.
[ "$(key Categories)" = "Utility;" ] || fail "Categories should be Utility alone"
[ -n "$(key Name)" ] && [ -n "$(key Comment)" ] || fail "Name and Comment are required"

# A dock matches a window to its entry by the window's class on X11
# (WM_CLASS) and by its app id on Wayland: both must name this entry.
[ "$(key StartupWMClass)" = blockedit ] || fail "StartupWMClass should be blockedit"
for tool in Xvfb xwininfo xprop; do
    command -v "$tool" >/dev/null || fail "$tool missing (Debian packages xvfb and x11-utils)"
done
# shellcheck source=xvfb.sh
source "$(dirname "$0")/xvfb.sh"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$prefix"' EXIT
start_xvfb "$prefix/xvfb.log" 1280x800 || fail "no X server"
display=${DISPLAY#:}
xvfb=$xvfb_pid
# Started under another name, as a launcher or a wrapper may start it.
ln -s "$prefix/bin/blockedit" "$prefix/renamed"
DISPLAY=:$display QT_QPA_PLATFORM=xcb "$prefix/renamed" >"$prefix/editor.log" 2>&1 &
# The dialog's window and its class. awk reads the whole tree (were it to
# stop at the first match, xwininfo could die of a broken pipe, and the
# script with it), and a window that goes while it is read (made again as
# the dialog settles) is looked for again.
dialog='' class=''
for _ in $(seq 150); do
    dialog=$(DISPLAY=:$display xwininfo -root -tree 2>/dev/null \
        | awk '!found && /"Open file"/ { print $1; found = 1 }') || dialog=
    if [ -n "$dialog" ]; then
        class=$(DISPLAY=:$display xprop -id "$dialog" WM_CLASS 2>/dev/null \
            | sed -n 's/.*", "\(.*\)"$/\1/p') || class=
        [ -n "$class" ] && break
    fi
    sleep 0.2
done
[ -n "$dialog" ] || fail "the installed program showed no \"Open file\" dialog within 30 s; it said: $(tail -n 20 "$prefix/editor.log")"
[ "$class" = "$(key StartupWMClass)" ] \
    || fail "the window's class is \"$class\", the desktop entry's StartupWMClass \"$(key StartupWMClass)\""
kill "$xvfb"

echo "install: program, .desktop entry, icon, metainfo and manual page in place; window class $class"
