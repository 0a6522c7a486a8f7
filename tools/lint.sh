#!/usr/bin/env bash
# Format and static checks over the program's own sources.
# Usage: lint.sh BUILD_DIR   (a configured, built tree with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: lint.sh BUILD_DIR}

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find app window blocks tests bench -name '*.cpp' -o -name '*.h')

echo "== clang-format"
clang-format --dry-run --Werror "${sources[@]}"

echo "== clang-tidy"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 2 clang-tidy -p "$build" --quiet 2>&1 \
    | grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' \
    | tee "$build/clang-tidy.log" || true
if grep -q -E 'warning:|error:' "$build/clang-tidy.log"; then
    echo "clang-tidy found problems" >&2
    exit 1
fi
echo "lint: clean"
