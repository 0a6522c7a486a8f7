#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop
# expects there: the program, a valid .desktop entry and its icon.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

desktop=$prefix/share/applications/blockedit.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/blockedit.svg
[ -x "$prefix/bin/blockedit" ] || fail "no program at bin/blockedit"
[ -f "$desktop" ] || fail "no .desktop entry at $desktop"
[ -f "$icon" ] || fail "no icon at $icon"
grep -q '<svg' "$icon" || fail "the icon is not an SVG image"

command -v desktop-file-validate >/dev/null || fail "desktop-file-validate missing (Debian package desktop-file-utils)"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"

key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = blockedit ] || fail "Exec should start the installed program without a file argument"
[ "$(key Icon)" = "$(basename "$icon" .svg)" ] || fail "Icon does not name the installed icon"
for category in Utility Development; do
    case ";$(key Categories)" in
        *";$category;"*) ;;
        *) fail "Categories should include $category" ;;
    esac
done
[ -n "$(key Name)" ] && [ -n "$(key Comment)" ] || fail "Name and Comment are required"
echo "install: program, .desktop entry and icon in place"
