#!/usr/bin/env bash
# Builds everything and runs every test: the suite with its session tests,
# the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# the lint, and the Debian package with Debian's and freedesktop's checks.
# Installs what it needs first: every build dependency in debian/control,
# the test-only ones included, what the package's own tests need
# (debian/tests/control) and the lint tools. For its time on 2 cores, see
# docs/testing.md.
#
# Usage: bash tools/test.sh [--qt6]
# With --qt6 it builds and runs the same suite with Qt 6 instead (the
# package, the sanitizer build and the lint stay Qt 5's).
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() { printf '== [%4ds] %s\n' $((SECONDS - started)) "$*"; }
jobs=$(nproc)
# Many tests wait on other programs (compositors, Orca, the models' writers)
# more than they compute: twice as many tests as cores keeps the cores busy.
tests=$((jobs * 2))

# Names the test rows that could not run on this machine, as the tests' own
# logs give them, so that a skip never passes for a pass.
skipped() {
    local skips
    skips=$(for dir in "$@"; do cat "$dir/Testing/Temporary/LastTest.log"; done 2>/dev/null \
        | grep -a '^SKIP   : ' | sed 's/^SKIP   : //' | sort -u || true)
    if [ -n "$skips" ]; then
        echo "$(wc -l <<<"$skips") test rows skipped on this machine:"
        sed 's/^/  /' <<<"$skips"
    fi
}

if [ "${1:-}" = --qt6 ]; then
    # The test-only build dependencies, and Qt 6 where debian/control names
    # Qt 5 (the package is built with Qt 5), with Qt 6's build of the
    # Adwaita styles the theme rows draw in.
    bash tools/deps.sh --build-deps --test-deps qt6-base-dev qt6-base-private-dev qt6-wayland adwaita-qt6
    stage "build and test with Qt 6"
    cmake -S . -B build-qt6 -DBLOCKEDIT_QT6=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLOCKEDIT_WERROR=ON >/dev/null
    cmake --build build-qt6 -j"$jobs"
    ctest --test-dir build-qt6 --output-on-failure -j"$tests"
    stage "all passed with Qt 6"
    skipped build-qt6
    exit 0
fi
[ $# -eq 0 ] || { echo "usage: bash tools/test.sh [--qt6]" >&2; exit 2; }

bash tools/deps.sh --build-deps --test-deps clang-format clang-tidy

stage "build and test"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLOCKEDIT_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$tests"

stage "build and test with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBLOCKEDIT_WERROR=ON -DBLOCKEDIT_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# Full stacks so the narrow suppressions in tests/lsan.supp can match, deep
# enough to reach the library they name (Mesa's driver is gone by the time
# of the leak check: 8 frames did not reach libGLX_mesa.so, 16 did); any
# finding stops the test with a failure.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=24 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$tests"

stage "lint"
bash tools/lint.sh build-test

# The suite has run twice above; the package build's own run of it
# (dh_auto_test, with Debian's build flags) is the fresh-machine check's.
stage "package"
bash tests/package_script_test.sh
bash tools/package.sh
bash tests/package_test.sh build-test
stage "all passed"
skipped build-test build-asan
