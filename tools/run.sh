#!/usr/bin/env bash
# Builds the editor and starts it. Installs what the build needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh g++ make cmake qtbase5-dev qtbase5-dev-tools libqt5svg5 qtwayland5 fonts-dejavu-core
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target blockedit -j"$(nproc)"
exec build/app/blockedit "$@"
