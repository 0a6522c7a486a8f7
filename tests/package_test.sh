#!/usr/bin/env bash
# Checks the Debian package in dist/ as Debian and freedesktop would: lintian,
# appstreamcli, desktop-file-validate and groff find nothing to report, apt
# can satisfy its dependencies, and the program extracted from it (never
# installed) answers the dialog, loads a file and saves an edit exactly as
# the program built from this tree does.
# Usage: package_test.sh BUILD_DIR   (a built tree, for the dialog stand-in)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: package_test.sh BUILD_DIR}
id=io.github.blockedit.blockedit

fail() { echo "FAIL: $*" >&2; exit 1; }
bash tools/deps.sh lintian appstream desktop-file-utils groff-base

version=$(sed -n 's/^project(blockedit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=dist/blockedit_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb (bash tools/package.sh builds it)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] \
    || fail "debian/changelog gives $(dpkg-deb -f "$deb" Version), CMakeLists.txt $version"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"

echo "== lintian"
lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"

echo "== appstreamcli"
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"
appstreamcli validate --no-net --format=yaml "$metainfo" | grep -q -E '^ *severity: (error|warning)' \
    && fail "appstreamcli reports warnings"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"

echo "== desktop-file-validate"
report=$(desktop-file-validate "$root/usr/share/applications/$id.desktop" 2>&1) \
    || fail "the desktop entry is invalid: $report"
[ -z "$report" ] || fail "desktop-file-validate has remarks: $report"

echo "== man page"
manual=$work/blockedit.1
zcat "$root/usr/share/man/man1/blockedit.1.gz" > "$manual"
warnings=$(groff -man -ww -z "$manual" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the man page: $warnings"
grep -q "blockedit $version" "$manual" || fail "the man page does not give version $version"

echo "== apt"
apt-get install --simulate "./$deb" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt cannot satisfy the package's dependencies"
}

echo "== the extracted program"
bash tools/sample.sh > "$work/sample.bin"
for program in extracted built; do
    cp "$work/sample.bin" "$work/$program.bin"
done
run() {
    env QT_QPA_PLATFORM=offscreen BENCH_FILE="$work/$1.bin" \
        LD_PRELOAD="$build/bench/libbench_dialogstandin.so" "$2" 2>"$work/$1.trace"
}
run extracted "$root/usr/bin/blockedit" || fail "the extracted program failed"
run built "$build/app/blockedit" || fail "the program built from this tree failed"
cmp -s "$work/extracted.bin" "$work/sample.bin" && fail "the extracted program saved no edit"
cmp "$work/extracted.bin" "$work/built.bin" || fail "the two programs saved different bytes"
sed "s|$work/extracted.bin|FILE|" "$work/extracted.trace" > "$work/a"
sed "s|$work/built.bin|FILE|" "$work/built.trace" > "$work/b"
diff "$work/a" "$work/b" || fail "the two programs wrote different traces"
echo "package: $deb passes every check"
