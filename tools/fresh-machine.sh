#!/usr/bin/env bash
# The fresh-machine check: proves, on Debian 12 or Debian 13 roots where
# nothing was installed by hand, that
#   1. the package builds with sbuild, as Debian's build daemons build it:
#      from a `git archive` of HEAD, only build-essential and its
#      Build-Depends installed, the suite running inside the build, lintian
#      finding no error or warning in the result; reprotest builds it
#      twice more, the second time with all it can vary (path, user, clock,
#      time zone, locale, umask, directory order, ...), and the .debs must
#      be bit-identical;
#   2. the installed package passes its own tests (debian/tests, DEP-8), run
#      by autopkgtest in a clean testbed: the unshare backend on the pristine
#      root; and piuparts installs, removes and purges it in a chroot made
#      from that root, with nothing left behind;
#   3. the README's two commands work as written in a fresh clone of HEAD,
#      with only git added to the root: the run command without a display
#      prints its one line and exits non-zero, and the test command passes.
#   4. with Qt 6 alone installed (g++, make, cmake, qt6-base-dev), the plain
#      cmake build chooses Qt 6 and gives an editor that opens a file
#      through its dialog; then the whole suite passes with Qt 6, built on
#      in the same tree.
# Each stage gets its own copy of a pristine minbase root made by debootstrap
# from this machine's own Debian archive, cached between runs (default
# /var/cache/blockedit-fresh, or $BLOCKEDIT_FRESH_CACHE). Downloaded .debs
# are cached there too, which changes nothing that a stage installs. What
# runs inside a root is tools/fresh-root-steps.sh, copied into it.
#
# Usage: bash tools/fresh-machine.sh [--release 12|13] [package|autopkgtest|piuparts|commands|qt6]...
#        (default: Debian 12, all five stages; autopkgtest and piuparts
#        test the package stage's .deb)
# Needs root (debootstrap, chroot, mounts, unshare). Takes about 33 minutes
# on 2 cores once the root and the .debs are cached (docs/testing.md). Run
# one at a time: every root shares the cache of downloaded .debs, which apt
# locks.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
self=$here/tools/fresh-machine.sh

# Inside the mount namespace in_root makes: ROOT itself, proc, sys, dev, a
# tmpfs on /tmp and the .deb cache are mounted in ROOT, and unmounted on every way out.
# Should this be killed outright, the mounts go with the namespace and never
# reach this machine's own tree.
if [ "${1:-}" = --in-namespace ]; then
    root=$2 cache=$3
    shift 3
    mounted=()
    # shellcheck disable=SC2317 # run by the trap
    unmount() {
        local i
        for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[i]}" 2>/dev/null || true; done
    }
    trap unmount EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # The root a mount of its own, so that "/" is a mount point inside it:
    # tests that make their own mounts private need that.
    mount --bind "$root" "$root" && mounted+=("$root")
    mount -t proc proc "$root/proc" && mounted+=("$root/proc")
    mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys" && mounted+=("$root/sys")
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mounted+=("$root/tmp")
    mount --bind "$cache/archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
    status=0
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash /fresh/steps.sh "$@" </dev/null || status=$?
    exit "$status"
fi

started=$SECONDS
say() { printf 'fresh: [%4ds] %s\n' $((SECONDS - started)) "$*"; }
fail() { say "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root, for debootstrap, chroot and mounts"
suite=bookworm
if [ "${1:-}" = --release ]; then
    case ${2:-} in
    12 | bookworm) suite=bookworm ;;
    13 | trixie) suite=trixie ;;
    *) fail "--release takes 12 or 13, not '${2:-}'" ;;
    esac
    shift 2
fi
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(package autopkgtest piuparts commands qt6)
for stage in "${stages[@]}"; do
    case $stage in
    package | autopkgtest | piuparts | commands | qt6) ;;
    *) fail "unknown stage $stage (package, autopkgtest, piuparts, commands or qt6)" ;;
    esac
done
git rev-parse --verify -q HEAD >/dev/null || fail "$here is not a git clone with a commit: the check builds HEAD"
bash tools/deps.sh debootstrap debian-archive-keyring util-linux git tar gzip sbuild autopkgtest uidmap piuparts

cache=${BLOCKEDIT_FRESH_CACHE:-/var/cache/blockedit-fresh}
debs=$cache/debs/$suite
mkdir -p "$cache/archives/partial" "$cache/roots" "$debs"

# The release's archives (main, updates, security) on the mirrors this
# machine's apt uses, whatever its sources files look like: "URL SUITE
# COMPONENT" lines. A release the machine does not run is taken from the
# same mirrors as its own (Debian's mirrors carry every release).
archives() {
    local own
    own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
        'Identifier: Packages' "Architecture: $(dpkg --print-architecture)" \
        | awk -v suite="$suite" -v own="$own" '{
              n = split($2, part, "-"); tail = n > 1 ? "-" part[2] : ""
              if (tail != "" && tail != "-updates" && tail != "-security") next
              if (part[1] == suite || part[1] == own) print $1, suite tail, $3
          }' \
        | sort -u
}
sources=$(archives)
if [ -z "$sources" ]; then
    apt-get -q -o Acquire::Retries=3 update >/dev/null || fail "apt-get update failed"
    sources=$(archives)
fi
mirror=$(awk -v suite="$suite" '$2 == suite { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || fail "this machine's apt sources name no Debian $suite archive (apt-get indextargets)"

# The pristine root: debootstrap once, then reused for a week.
pristine=$cache/$suite-minbase.tar
stamp=$cache/$suite-minbase.from
if [ -f "$pristine" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$mirror" ] \
    && [ -z "$(find "$pristine" -mtime +7)" ]; then
    say "pristine $suite root: cached ($pristine)"
else
    say "pristine $suite root: debootstrap --variant=minbase from $mirror"
    tmp=$(mktemp -d "$cache/roots/debootstrap.XXXXXX")
    ok=0
    for try in 1 2 3; do
        if debootstrap --variant=minbase --cache-dir="$cache/archives" "$suite" "$tmp/root" "$mirror" \
            >"$tmp/log" 2>&1; then
            ok=1
            break
        fi
        grep -E '^(E|W):|Couldn.t download|Failed' "$tmp/log" | tail -n 5 >&2 || tail -n 5 "$tmp/log" >&2
        say "debootstrap from $mirror failed (try $try of 3)"
        rm -rf --one-file-system "$tmp/root"
        sleep $((try * 10))
    done
    [ "$ok" = 1 ] || { rm -rf "$tmp"; fail "debootstrap could not fetch $suite from $mirror (see above)"; }
    tar -C "$tmp/root" -cf "$pristine.new" .
    mv "$pristine.new" "$pristine"
    printf '%s\n' "$mirror" >"$stamp"
    rm -rf --one-file-system "$tmp"
    say "pristine root made"
fi

# Copies the pristine root for one stage, with this machine's Debian sources
# and name server, and nothing else of the host's.
# The copy's path is left in $root.
roots=()
fresh_root() {
    root=$(mktemp -d "$cache/roots/$1.XXXXXX")
    roots+=("$root")
    tar -C "$root" -xf "$pristine"
    awk '{ print "deb " $1 " " $2 " " $3 }' <<<"$sources" >"$root/etc/apt/sources.list"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    mkdir -p "$root/fresh"
    cp "$here/tools/fresh-root-steps.sh" "$root/fresh/steps.sh"
}

# Runs one step of tools/fresh-root-steps.sh as root inside ROOT, in a
# mount namespace of its own (this script again, with --in-namespace).
in_root() {
    unshare --mount --propagation private -- bash "$self" --in-namespace "$1" "$cache" "${@:2}"
}

# Ends whatever a stage left running in its root (asked first, then
# killed), waits until every one of them has gone, then removes the root.
# A process that will not go leaves the root in place, and says so.
in_this_root() {
    local pid
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" = "$1" ] && echo "${pid#/proc/}"
    done
    return 0
}
remove_root() {
    local root=$1 signal try left
    for signal in TERM KILL; do
        left=$(in_this_root "$root")
        [ -z "$left" ] && break
        # shellcheck disable=SC2086 # one pid a word
        kill -s "$signal" $left 2>/dev/null || true
        for try in $(seq 50); do
            [ -z "$(in_this_root "$root")" ] && break
            sleep 0.1
        done
    done
    left=$(in_this_root "$root")
    if [ -n "$left" ]; then
        say "processes ${left//$'\n'/ } in $root did not end; the root is left there" >&2
        return 0
    fi
    rm -rf --one-file-system "$root"
}
cleanup() {
    local root
    for root in "${roots[@]}"; do [ ! -d "$root" ] || remove_root "$root"; done
    give_back_ids
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT TERM

# Runs one timed step of a stage; on failure, says which and stops.
step() {
    local what=$1 root=$2 begin=$SECONDS
    shift 2
    say "  $what"
    in_root "$root" "$@" || fail "$what (exit $?)"
    say "  $what: done in $((SECONDS - begin)) s"
}

# unshare (for sbuild and autopkgtest) maps root's subordinate ids in the
# roots it makes. A machine that has none is lent a range for the check:
# 65536 ids above every range the file lists already, so that no two
# overlap, taken out of the file again on every way out.
lent=()
subordinate_ids() {
    local ids start line
    for ids in /etc/subuid /etc/subgid; do
        grep -q '^root:' "$ids" 2>/dev/null && continue
        start=$(awk -F: 'BEGIN { end = 1000000 } NF == 3 && $2 + $3 > end { end = $2 + $3 } END { print end }' \
            "$ids" 2>/dev/null || echo 1000000)
        line="root:$start:65536"
        echo "$line" >>"$ids"
        lent+=("$ids:$line")
    done
}
give_back_ids() {
    local entry ids line rest
    for entry in "${lent[@]}"; do
        ids=${entry%%:*} line=${entry#*:}
        # Written over in place, so that the file keeps its owner and mode.
        rest=$(grep -v -x -F "$line" "$ids" || true)
        printf '%s' "$rest${rest:+$'\n'}" >"$ids"
    done
    lent=()
}

# sbuild marks the .changes for the bookworm root it builds in, where the
# changelog names unstable, the suite a Debian upload goes to.
lintian_suppress="--suppress-tags distribution-and-changes-mismatch"

package_stage() {
    local root source begin status=0 log tests lintian
    say "stage package: sbuild from a git archive of HEAD, as Debian's build daemons build"
    # sbuild unpacks the pristine root for itself and installs only
    # build-essential and the Build-Depends; the suite runs in the build.
    subordinate_ids
    source=$(mktemp -d "$cache/roots/sbuild.XXXXXX")
    roots+=("$source")
    git archive --format=tar --prefix=blockedit/ HEAD | tar -x -C "$source"
    mkdir "$source/out"
    say "  sbuild --chroot-mode=unshare on the pristine root, the suite inside the build, then lintian"
    begin=$SECONDS
    (cd "$source/blockedit" && sbuild --chroot-mode=unshare --chroot="$pristine" --dist="$suite" \
        --run-lintian --lintian-opts="--fail-on error,warning --display-info $lintian_suppress" \
        --no-run-piuparts --no-run-autopkgtest --build-dir="$source/out" \
        >"$source/sbuild.out" 2>&1) || status=$?
    log=$(ls "$source"/out/*.build 2>/dev/null | head -n 1)
    tests=$(grep -a -E '^(100% tests passed|[0-9]+% tests passed, [0-9]+ tests failed)' "$log" 2>/dev/null \
        | tail -n 1 || true)
    [ -z "$tests" ] || say "    $tests"
    if [ "$status" != 0 ]; then
        # The verdicts of any test that failed come first: the tail of the
        # log holds only the last tests' output.
        grep -a -E '^(FAIL!|   (Actual|Expected|Loc))|^[0-9]+: FAIL' "${log:-/dev/null}" 2>/dev/null \
            | head -n 40 >&2 || true
        tail -n 60 "${log:-$source/sbuild.out}" >&2
        fail "sbuild failed (exit $status)"
    fi
    # What lintian said of the source and the .debs (nothing, or information
    # only), and its verdict.
    sed -n '/^Running lintian\.\.\.$/,/^$/p' "$log" | grep -a -v -E '^(Running lintian|running with root|$)' \
        | sed 's/^/    /' || true
    lintian=$(sed -n 's/^Lintian: //p' "$log" | tail -n 1)
    case $lintian in
    pass | info) ;;
    *) fail "lintian found errors or warnings, or could not run (sbuild: Lintian: ${lintian:-none})" ;;
    esac
    say "  sbuild: done in $((SECONDS - begin)) s, lintian: $lintian"

    rm -f "$debs/"*.deb
    cp "$source"/out/blockedit_*.deb "$debs/"
    rm -rf "$source"

    # Two more builds of a fresh copy, varied as reprotest varies them; the
    # .debs must be bit-identical, or diffoscope shows where they differ.
    fresh_root reprotest
    mkdir -p "$root/build"
    git archive --format=tar --prefix=blockedit/ HEAD | tar -x -C "$root/build"
    step "reprotest: the .deb built twice, varied path, user, time, zone, locale, umask, home, kernel, environment" \
        "$root" reprotest
    remove_root "$root"
    outcome="sbuild: ${tests:-built}; lintian clean; reprotest: bit-identical"
}

# The installed package's own tests, as Debian runs them: autopkgtest, in a
# testbed unpacked from the pristine root by unshare.
autopkgtest_stage() {
    local deb source begin=$SECONDS
    say "stage autopkgtest: debian/tests on the installed .deb, in a testbed from the pristine root"
    deb=$(ls "$debs/"*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no .deb from the package stage (run the package stage first)"
    subordinate_ids
    source=$(mktemp -d "$cache/roots/source.XXXXXX")
    roots+=("$source")
    git archive --format=tar HEAD | tar -x -C "$source"
    local status=0
    autopkgtest --apt-upgrade --summary-file="$source/summary" --output-dir="$source/out" "$deb" "$source/" \
        -- unshare --tarball "$pristine" >"$source/log" 2>&1 || status=$?
    sed 's/^/    /' "$source/summary" 2>/dev/null || true
    # The session tests' verdict, and any row they could not run here.
    grep -a -h -E '% tests passed|^skipped: ' "$source/out/session-stdout" 2>/dev/null | sed 's/^/      /' || true
    outcome="$(grep -c ' PASS' "$source/summary" 2>/dev/null || true) of $(grep -c . "$source/summary" 2>/dev/null || true) DEP-8 tests passed"
    if [ "$status" != 0 ]; then
        grep -a -E '^(autopkgtest|E:|FAIL|Err)' "$source/log" | tail -n 20 >&2
        tail -n 30 "$source/log" >&2
        # What each failed test said itself.
        local test
        for test in $(awk '$2 == "FAIL" { print $1 }' "$source/summary" 2>/dev/null); do
            echo "  $test said on its error stream (last lines):" >&2
            tail -n 20 "$source/out/$test-stderr" 2>/dev/null | sed 's/^/    /' >&2 || true
        done
        fail "autopkgtest failed (exit $status)"
    fi
    rm -rf "$source"
    say "  autopkgtest: done in $((SECONDS - begin)) s"
}

# Debian's install, remove and purge test, on a chroot from the pristine
# root (piuparts takes it gzipped; made once per pristine root).
piuparts_stage() {
    local deb log begin=$SECONDS status=0
    say "stage piuparts: install, remove and purge the .deb in a chroot from the pristine root"
    deb=$(ls "$debs/"*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no .deb from the package stage (run the package stage first)"
    if [ ! -f "$pristine.gz" ] || [ "$pristine.gz" -ot "$pristine" ]; then
        gzip -1 -c "$pristine" >"$pristine.gz.new" && mv "$pristine.gz.new" "$pristine.gz"
    fi
    log=$(mktemp)
    # Debian 13's debconf leaves its scratch folder behind after any purge;
    # Debian 13's own piuparts knows that, this machine's may not.
    piuparts --distribution="$suite" --mirror="$mirror" --basetgz="$pristine.gz" \
        --ignore=/var/cache/debconf/tmp.ci/ "$deb" >"$log" 2>&1 || status=$?
    grep -E 'INFO: (PASS|FAIL)|ERROR|FAIL' "$log" | sed 's/^/    /' || true
    if [ "$status" != 0 ]; then
        tail -n 40 "$log" >&2
        rm -f "$log"
        fail "piuparts failed (exit $status)"
    fi
    rm -f "$log"
    say "  piuparts: done in $((SECONDS - begin)) s"
    outcome="installed, removed and purged, nothing left behind"
}

# A bare clone of HEAD in the root, for its clone step.
offer_clone() {
    git clone --quiet --bare --no-hardlinks "$here" "$1/root/blockedit.git"
    git -C "$1/root/blockedit.git" symbolic-ref HEAD >/dev/null 2>&1 \
        || git -C "$1/root/blockedit.git" update-ref --no-deref HEAD "$(git rev-parse HEAD)"
    git -C "$1/root/blockedit.git" update-ref refs/heads/fresh-check "$(git rev-parse HEAD)"
}

commands_stage() {
    local root
    say "stage commands: the README's two commands in a fresh clone of HEAD, only git added"
    fresh_root commands
    offer_clone "$root"
    step "installing git" "$root" install git ca-certificates
    step "git clone" "$root" clone
    # The run command first, so that nothing the test command installs can
    # hide a package that the run command forgot.
    step "bash tools/run.sh, without a display: one line, a non-zero exit" "$root" run-command
    step "bash tools/test.sh" "$root" test-command
    remove_root "$root"
    outcome="run command: its one line without a display; test command: all passed"
}

qt6_stage() {
    local root
    say "stage qt6: the plain build with Qt 6 alone, then the suite with Qt 6, in a fresh clone of HEAD"
    fresh_root qt6
    offer_clone "$root"
    step "installing git, g++, make, cmake and qt6-base-dev, nothing else" "$root" \
        install git ca-certificates g++ make cmake qt6-base-dev
    step "git clone" "$root" clone
    step "cmake -S . -B build-qt6 && cmake --build build-qt6: Qt 6 chosen, no warning, a file opened through the dialog" \
        "$root" qt6-only
    step "bash tools/test.sh --qt6" "$root" test-qt6
    remove_root "$root"
    outcome="Qt 6 alone: built, a file opened and edited; the suite with Qt 6: all passed"
}

# Each stage leaves a line of what it proved in $outcome.
summary=()
for stage in "${stages[@]}"; do
    outcome=passed
    begin=$SECONDS
    "${stage}_stage"
    summary+=("$(printf '%-12s %5d s  %s' "$stage" $((SECONDS - begin)) "$outcome")")
done
say "passed: ${stages[*]}"
printf '  %s\n' "${summary[@]}"
