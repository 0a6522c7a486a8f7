#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Figures only: nothing here
# passes or fails on a time or a count.
#   bash tools/bench.sh                 wall-clock figures and peak memory
#   bash tools/bench.sh --instructions  instruction counts, editor against a
#                                       bare toolkit program, under callgrind
#   bash tools/bench.sh --docs          both, written into docs/benchmark.md
# Installs what the build needs (debian/control, without the test-only
# packages) and the few extras the benchmarks use.
set -euo pipefail
cd "$(dirname "$0")/.."

build() {
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench --target "$@" -j"$(nproc)" >/dev/null
}
instructions() {
    bash tools/deps.sh --build-deps nocheck valgrind fonts-dejavu-core
    build blockedit bench_bare bench_dialogstandin
    bash bench/instructions.sh build-bench/app/blockedit build-bench/bench/bench_bare \
        build-bench/bench/libbench_dialogstandin.so
}
wallclock() {
    bash tools/deps.sh --build-deps nocheck fonts-dejavu-core
    build bench_blockedit
    QT_QPA_PLATFORM=offscreen build-bench/bench/bench_blockedit "$@"
}

case "${1:-}" in
--instructions)
    instructions
    ;;
--docs)
    counts=$(instructions)
    times=$(wallclock)
    qt=$(dpkg-query -W -f='${Version}' qtbase5-dev)
    {
        sed -n '1,/^<!-- figures -->$/p' docs/benchmark.md
        printf '\nMeasured %s on %s cores, Debian %s, Qt %s, release build, offscreen.\n\n' \
            "$(date -u +%Y-%m-%d)" "$(nproc)" "$(cat /etc/debian_version)" "${qt%%+*}"
        printf '```\n%s\n```\n\n```\n%s\n```\n' "$counts" "$times"
    } >docs/benchmark.md.new
    mv docs/benchmark.md.new docs/benchmark.md
    echo "bench: wrote docs/benchmark.md"
    ;;
*)
    wallclock "$@"
    ;;
esac
