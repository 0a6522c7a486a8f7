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
echo "install: program, .desktop entry, icon, metainfo and manual page in place"
