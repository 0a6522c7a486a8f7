#!/usr/bin/env bash
# Builds the benchmark (optimised) and runs it. Figures only: nothing here
# passes or fails on a time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh g++ make cmake qtbase5-dev qtbase5-dev-tools libqt5svg5 fonts-dejavu-core
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target bench_blockedit -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen build-bench/bench/bench_blockedit "$@"
