#!/usr/bin/env bash
# Builds the Debian binary package from this tree into dist/, with Debian's
# own tools (dpkg-buildpackage and debhelper, from debian/). Installs the
# build dependencies that debian/control names, only when some are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh dpkg-dev git
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "package: installing the build dependencies" >&2
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
fi

# dpkg-buildpackage writes beside the source tree, so build in a copy of the
# tree's files (committed or not, never ignored ones) in a folder of its own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/blockedit"
git ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done \
    | xargs -0 cp --parents -t "$work/blockedit"
(cd "$work/blockedit" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
    tail -n 60 "$work/build.log" >&2
    exit 1
}

mkdir -p dist
rm -f dist/*.deb
cp "$work"/blockedit_*.deb dist/
ls dist/*.deb
