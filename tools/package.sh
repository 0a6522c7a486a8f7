#!/usr/bin/env bash
# Builds the Debian binary package from this tree into dist/, with Debian's
# own tools (dpkg-buildpackage and debhelper, from debian/). Installs the
# build dependencies that debian/control names, only when some are missing.
# Works in a clone (uncommitted files included, ignored ones left out) and in
# an unpacked release tarball.
#
# Usage: bash tools/package.sh [--with-tests]
# The package alone takes about half a minute: the suite is the test command's
# (and the fresh-machine check runs it inside the build, as Debian's build
# daemons do). With --with-tests it runs inside this build too, on the
# offscreen platform alone (the session tests are debian/tests/session's),
# and needs the test-only build dependencies. Other DEB_BUILD_OPTIONS are
# passed on.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "package: $*" >&2; exit 1; }
started=$SECONDS
step() { printf 'package: [%3ds] %s\n' $((SECONDS - started)) "$*"; }

with_tests=0
case ${1:-} in
--with-tests) with_tests=1 ;;
"") ;;
*) fail "usage: bash tools/package.sh [--with-tests]" ;;
esac
[ -f debian/control ] || fail "no debian/control in $PWD: run this from the source tree"
read -r -a options <<<"${DEB_BUILD_OPTIONS:-}"
kept=()
for option in "${options[@]}"; do [ "$option" = nocheck ] || kept+=("$option"); done
[ "$with_tests" = 1 ] || kept+=(nocheck)
export DEB_BUILD_OPTIONS="${kept[*]}"
# Without the suite the test-only build dependencies are not needed.
profile=()
[ "$with_tests" = 1 ] || profile=(nocheck)
step "the build dependencies that debian/control names${profile:+ (without the test-only ones)}"
bash tools/deps.sh --build-deps "${profile[@]}" dpkg-dev
for tool in dpkg-buildpackage dpkg-checkbuilddeps dh; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (it comes with dpkg-dev or debhelper)"
done
dpkg-checkbuilddeps ${profile:+-P nocheck} || fail "the build dependencies above are still missing"

# dpkg-buildpackage writes beside the source tree, so build in a copy of the
# tree in a folder of its own: in a clone, its files committed or not (a
# deleted file is simply left out); elsewhere every file but build output.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/blockedit"
if command -v git >/dev/null && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    step "copying the files of the clone"
    git ls-files -z --cached --others --exclude-standard \
        | while IFS= read -r -d '' file; do
            if [ -e "$file" ]; then printf '%s\0' "$file"; fi
        done \
        | xargs -0 --no-run-if-empty cp --parents -t "$work/blockedit"
else
    step "copying the source tree (not a git clone)"
    tar -c --exclude=./.git --exclude='./build*' --exclude=./dist --exclude=./obj-\* . \
        | tar -x -C "$work/blockedit"
fi

step "dpkg-buildpackage${DEB_BUILD_OPTIONS:+ (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)}, step by step:"
# Each debhelper step is named as it starts; the whole log is shown on failure.
if ! (cd "$work/blockedit" && dpkg-buildpackage -us -uc -b ${profile:+--build-profiles=nocheck} 2>&1) | tee "$work/build.log" \
    | while IFS= read -r line; do
        case $line in
        "   dh_auto_configure"* | "   dh_auto_build"* | "   dh_auto_test"* | "   dh_auto_install"* | "   dh_builddeb"*)
            step "  ${line#   }" ;;
        *"% tests passed, "*) step "    ${line}" ;;
        esac
    done; then
    tail -n 80 "$work/build.log" >&2
    fail "dpkg-buildpackage failed (the last lines of its log are above)"
fi

mkdir -p dist
rm -f dist/*.deb
cp "$work"/blockedit_*.deb dist/
step "built $(ls dist/*.deb)"
