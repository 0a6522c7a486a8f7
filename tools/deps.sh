#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Called by every script that needs a package; does nothing when all are
# there. Downloads are retried; when one still fails, the message tells a
# mirror that cannot be reached from a package that does not exist.
set -euo pipefail

missing=()
for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Acquire::Retries=3)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

echo "deps: installing ${missing[*]}" >&2
if ! "${apt[@]}" update >"$log" 2>&1; then
    grep -E '^(E|W|Err):' "$log" >&2 || cat "$log" >&2
    echo "deps: apt-get update failed: a mirror named above could not be reached" >&2
    exit 1
fi
if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    grep -E '^(E|W|Err):' "$log" >&2 || cat "$log" >&2
    if grep -q -E '^E: (Unable to locate package|Package .* has no installation candidate)' "$log"; then
        echo "deps: a package above is not in the archive: ${missing[*]}" >&2
    else
        echo "deps: installing ${missing[*]} failed (see the lines above for the package or mirror)" >&2
    fi
    exit 1
fi
