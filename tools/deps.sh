#!/usr/bin/env bash
# Installs the Debian packages that are missing, and does nothing when all
# are there. The one list of what the project needs is debian/control:
#   deps.sh --build-deps [nocheck] [PACKAGE...]
#       its Build-Depends (apt-get build-dep), all of them, or with nocheck
#       without the test-only ones (<!nocheck>); and the packages named
#   deps.sh --build-deps --test-deps [PACKAGE...]
#       and what debian/tests/control's tests depend on: the tests that
#       start sessions (X servers, compositors, Orca, sshd) run there
#   deps.sh PACKAGE...
#       the packages named: the few extras a script needs beyond that list
# Downloads are retried; when one still fails, the message tells a mirror
# that cannot be reached from a package that does not exist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_deps=0
profile=()
if [ "${1:-}" = --build-deps ]; then
    build_deps=1
    shift
    if [ "${1:-}" = nocheck ]; then
        profile=(-P nocheck)
        shift
    fi
    if [ "${1:-}" = --test-deps ]; then
        shift
        # Each stanza's Depends, its continuation lines included; "@" and
        # "@builddeps@" stand for the package and the list above. A choice
        # of packages (one release's name or another's) stays one word,
        # "a|b".
        mapfile -t tested < <(awk '/^[A-Za-z-]+:/ { on = ($1 == "Depends:"); sub(/^Depends:/, "") }
                                    on { gsub(/ *\| */, "|"); gsub(/,/, " "); print }' "$root/debian/tests/control" \
            | tr ' ' '\n' | grep -v -E '^(@|@builddeps@|)$' | sort -u)
        set -- "${tested[@]}" "$@"
    fi
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for package in "$@"; do
    # (A choice is met by any one of its packages.)
    met=0
    for choice in ${package//|/ }; do
        installed "$choice" && met=1 && break
    done
    [ "$met" = 1 ] || missing+=("$package")
done
unmet=0
if [ "$build_deps" = 1 ]; then
    # dpkg-checkbuilddeps (dpkg-dev, which build-essential brings) reads the
    # same list apt-get build-dep does; without it nothing is installed yet.
    if ! command -v dpkg-checkbuilddeps >/dev/null \
        || ! (cd "$root" && dpkg-checkbuilddeps "${profile[@]}" debian/control 2>/dev/null); then
        unmet=1
    fi
fi
[ ${#missing[@]} -eq 0 ] && [ "$unmet" = 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deps: need root or sudo to install packages" >&2; exit 1; }
    sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Acquire::Retries=3)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs apt-get with the words given; on failure says which package or mirror.
run_apt() {
    local what=$1
    shift
    if ! "${apt[@]}" "$@" >"$log" 2>&1; then
        grep -E '^(E|W|Err):' "$log" >&2 || cat "$log" >&2
        if grep -q -E '^E: (Unable to locate package|Package .* has no installation candidate)' "$log"; then
            echo "deps: a package above is not in the archive ($what)" >&2
        else
            echo "deps: $what failed (see the lines above for the package or mirror)" >&2
        fi
        exit 1
    fi
}

wanted="${missing[*]}"
[ "$unmet" = 1 ] && wanted="debian/control's build dependencies${profile:+ (${profile[*]})} ${wanted}"
echo "deps: installing ${wanted}" >&2
run_apt "apt-get update: a mirror could not be reached" update
if [ "$unmet" = 1 ]; then
    (cd "$root" && run_apt "apt-get build-dep ${profile[*]}" build-dep -y "${profile[@]}" ./)
fi
if [ ${#missing[@]} -gt 0 ]; then
    # Of a choice, the first package this release has.
    chosen=()
    for package in "${missing[@]}"; do
        pick=${package%%|*}
        for choice in ${package//|/ }; do
            if apt-cache show "$choice" >/dev/null 2>&1; then
                pick=$choice
                break
            fi
        done
        chosen+=("$pick")
    done
    run_apt "installing ${chosen[*]}" install -y --no-install-recommends "${chosen[@]}"
fi
