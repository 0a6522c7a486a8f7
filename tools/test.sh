#!/usr/bin/env bash
# Builds everything and runs every test: the suite, the same suite built
# with AddressSanitizer and UndefinedBehaviorSanitizer, the lint, and the
# Debian package with Debian's and freedesktop's checks.
# Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh g++ make cmake git qtbase5-dev qtbase5-dev-tools libqt5svg5 fonts-dejavu-core \
    clang-format clang-tidy desktop-file-utils lintian appstream groff-base

jobs=$(nproc)

echo "== build and test"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBLOCKEDIT_WERROR=ON >/dev/null
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"

echo "== build and test with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBLOCKEDIT_WERROR=ON -DBLOCKEDIT_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# Full stacks (a short depth keeps it fast) so the narrow suppressions in
# tests/lsan.supp can match; any finding stops the test with a failure.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=8 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== lint"
bash tools/lint.sh build-test

echo "== package"
bash tools/package.sh
bash tests/package_test.sh build-test
