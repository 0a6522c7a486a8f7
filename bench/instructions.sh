#!/usr/bin/env bash
# Counts the instructions (callgrind Ir) of the editor and of the bare
# program doing the same job, phase by phase, in one run on one fixture, and
# prints them side by side with their ratios. Figures only: nothing here
# fails on a count. With --smoke, runs each program once without callgrind
# and checks that both made the same edit, so the harness stays working.
#
# Usage: instructions.sh [--smoke] EDITOR BARE DIALOG_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
editor=${1:?usage: instructions.sh [--smoke] EDITOR BARE DIALOG_STANDIN}
bare=${2:?} standin=${3:?}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/../tools/sample.sh" > "$work/sample.bin"

# Runs program NAME on its own copy of the sample, under the command given
# before it (nothing, or callgrind). The trace goes to a file.
run() {
    local name=$1 program=$2
    shift 2
    cp "$work/sample.bin" "$work/$name.bin"
    env QT_QPA_PLATFORM=offscreen BENCH_FILE="$work/$name.bin" LD_PRELOAD="$standin" \
        "$@" "$program" 2> "$work/$name.trace"
}

run editor "$editor"
run bare "$bare"
if cmp -s "$work/editor.bin" "$work/sample.bin" || ! cmp -s "$work/editor.bin" "$work/bare.bin"; then
    echo "instructions: the two programs did not make the same edit" >&2
    exit 1
fi
if [ "$smoke" = 1 ]; then
    echo "instructions: both programs answered the dialog, loaded, edited and quit"
    exit 0
fi

# Each dump holds one phase: start-up, load, edit; the final file the exit.
for name in editor bare; do
    run "$name" "${!name}" valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" \
        --dump-instr=no 2>/dev/null
done
for name in editor bare; do
    [ -f "$work/$name.out.3" ] || {
        echo "instructions: the dialog stand-in marked no phases: it was built without" \
            "valgrind's header (install valgrind and build it again)" >&2
        exit 1
    }
done
phase() { sed -n 's/^totals: *//p; s/^summary: *//p' "$work/$1.out$2" | head -n 1; }

human() { awk -v n="$1" 'BEGIN { if (n >= 1e6) printf "%.1f M", n / 1e6; else printf "%.0f k", n / 1e3 }'; }
printf '%-44s %12s %12s %7s\n' "instructions (callgrind Ir)" editor bare ratio
total_editor=0 total_bare=0
for entry in "1:process start to the dialog call" "2:dialog answered to the first paint" \
    "3:one edit (slot, trace, save, repaint)" ":exit"; do
    suffix=${entry%%:*} label=${entry#*:}
    [ -n "$suffix" ] && suffix=.$suffix
    e=$(phase editor "$suffix") b=$(phase bare "$suffix")
    total_editor=$(( total_editor + e )) total_bare=$(( total_bare + b ))
    printf '%-44s %12s %12s %7s\n' "$label" "$(human "$e")" "$(human "$b")" \
        "$(awk -v e="$e" -v b="$b" 'BEGIN { printf "%.3f", e / b }')"
done
printf '%-44s %12s %12s %7s\n' "whole run, start to exit" "$(human "$total_editor")" \
    "$(human "$total_bare")" "$(awk -v e="$total_editor" -v b="$total_bare" 'BEGIN { printf "%.3f", e / b }')"
