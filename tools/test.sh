#!/usr/bin/env bash
# Builds everything and runs every test: the suite, the same suite built
# with AddressSanitizer and UndefinedBehaviorSanitizer, the lint, and the
# Debian package with Debian's and freedesktop's checks.
# Installs what it needs first: every build dependency in debian/control,
# the test-only ones included, and the lint tools. About 8 minutes on 2
# cores once the packages are there.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() { printf '== [%4ds] %s\n' $((SECONDS - started)) "$*"; }

bash tools/deps.sh --build-deps clang-format clang-tidy

jobs=$(nproc)

stage "build and test"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLOCKEDIT_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"

stage "build and test with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBLOCKEDIT_WERROR=ON -DBLOCKEDIT_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# Full stacks (a short depth keeps it fast) so the narrow suppressions in
# tests/lsan.supp can match; any finding stops the test with a failure.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=8 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

stage "lint"
bash tools/lint.sh build-test

# The suite has run twice above; the package build's own run of it
# (dh_auto_test, with Debian's build flags) is the fresh-machine check's.
stage "package"
bash tests/package_script_test.sh
DEB_BUILD_OPTIONS=nocheck bash tools/package.sh
bash tests/package_test.sh build-test
stage "all passed"
# Test rows that could not run on this machine say so in the tests' own
# logs; they are named here, so that a skip never passes for a pass.
skips=$(cat build-test/Testing/Temporary/LastTest.log build-asan/Testing/Temporary/LastTest.log \
    2>/dev/null | grep -a '^SKIP   : ' | sed 's/^SKIP   : //' | sort -u || true)
if [ -n "$skips" ]; then
    echo "$(wc -l <<<"$skips") test rows skipped on this machine:"
    sed 's/^/  /' <<<"$skips"
fi
