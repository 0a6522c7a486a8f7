#!/usr/bin/env bash
# Builds the editor and starts it. Installs what the build needs first: the
# build dependencies in debian/control without the test-only ones, and what
# the package recommends for running it (Wayland).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh --build-deps nocheck qtwayland5 fonts-dejavu-core
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target blockedit -j"$(nproc)"
exec build/app/blockedit "$@"
