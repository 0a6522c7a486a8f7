#!/usr/bin/env bash
# tools/package.sh fails with a clear message, and before building anything,
# when a tool it needs is not there. (That it builds from a release tarball,
# a `git archive` of the tree, is what the fresh-machine check does.)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PATH with every command of this machine but one.
hide() {
    rm -rf "$work/bin"
    mkdir "$work/bin"
    local dir tool
    for dir in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
        for tool in "$dir"/*; do
            [ -e "$work/bin/${tool##*/}" ] || ln -s "$tool" "$work/bin/${tool##*/}"
        done
    done
    rm -f "$work/bin/$1"
}

for tool in dpkg-buildpackage dh; do
    hide "$tool"
    status=0
    PATH=$work/bin bash tools/package.sh >"$work/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "package.sh succeeded without $tool"
    grep -q "^package: $tool is not installed" "$work/out" \
        || fail "package.sh without $tool did not say so: $(cat "$work/out")"
    grep -q 'dh_auto_configure' "$work/out" && fail "package.sh without $tool started a build"
done
echo "package script: a missing tool is named before anything is built"
