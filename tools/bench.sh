#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Figures only: nothing here
# passes or fails on a time or a count.
#   bash tools/bench.sh                 wall-clock figures and peak memory
#   bash tools/bench.sh --instructions  instruction counts, editor against a
#                                       bare toolkit program, under callgrind
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ make cmake qtbase5-dev qtbase5-dev-tools libqt5svg5 fonts-dejavu-core)
if [ "${1:-}" = --instructions ]; then
    bash tools/deps.sh "${packages[@]}" valgrind
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench --target blockedit bench_bare bench_dialogstandin -j"$(nproc)" >/dev/null
    exec bash bench/instructions.sh build-bench/app/blockedit build-bench/bench/bench_bare \
        build-bench/bench/libbench_dialogstandin.so
fi
bash tools/deps.sh "${packages[@]}"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target bench_blockedit -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen build-bench/bench/bench_blockedit "$@"
