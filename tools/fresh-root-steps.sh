#!/usr/bin/env bash
# The steps of the fresh-machine check that run inside a fresh Debian root,
# as its root user. tools/fresh-machine.sh copies this file into each root
# as /fresh/steps.sh and runs one step at a time:
#   bash /fresh/steps.sh STEP [ARG...]
# Steps:
#   install PACKAGE...  apt-get install, nothing recommended
#   reprotest           /build/blockedit built twice, varied; the .debs
#                       must be bit-identical
#   clone               /root/blockedit.git's fresh-check into /root/blockedit
#   run-command         the README's run command, without a display
#   test-command        the README's test command
#   qt6-only            the plain build where Qt 6 alone is installed: it
#                       must choose Qt 6, build without a warning, and the
#                       editor must open a file through its dialog
#   test-qt6            the test command's suite with Qt 6, in the same tree
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# Installs packages, before there is a tree with tools/deps.sh to do it;
# when a download fails after its retries, apt's own lines name the package
# and the mirror.
install() {
    local log
    log=$(mktemp)
    if ! { apt-get -q -o Acquire::Retries=3 update &&
        apt-get -q -o Acquire::Retries=3 install -y --no-install-recommends "$@"; } >"$log" 2>&1; then
        grep -E '^(E|W|Err):' "$log" >&2 || tail -n 20 "$log" >&2
        echo "could not install $* (see the lines above for the package or mirror)" >&2
        return 1
    fi
    rm -f "$log"
}

# Two builds of the package, the second one varied by everything reprotest
# can vary: build path, user and group, time, time zone, locales, umask,
# home, kernel name, environment, PATH, host and domain names, CPU count,
# address layout and the order of directory entries. (Compared with
# sbuild's .debs instead of a first build of its own, the varied build
# matched on Debian 13 but not on Debian 12, where the two binaries' build
# ids differed: sbuild builds with the suite, this build without it.)
reprotest_step() {
    cd /build/blockedit
    bash tools/deps.sh --build-deps nocheck reprotest faketime locales-all diffoscope-minimal sudo disorderfs
    id builduser >/dev/null 2>&1 || useradd --system --user-group --no-create-home builduser
    # Bookworm's reprotest runs `sudo -h localhost ...`, which bookworm's sudo
    # refuses ("a remote host may only be specified when listing
    # privileges"). This root's sudo drops that option and runs the rest.
    cat >/usr/local/bin/sudo <<'EOF'
#!/bin/sh
if [ "$1" = -h ] && [ "$2" = localhost ]; then shift 2; fi
exec /usr/bin/sudo "$@"
EOF
    chmod 755 /usr/local/bin/sudo
    # The shuffled directory order is a FUSE file system that the second
    # builder mounts: it needs /dev/fuse open to users, as on a desktop (a
    # node of this root's own, over the machine's, in this mount namespace
    # only) and a mount table at /etc/mtab.
    mknod -m 666 /tmp/fuse c 10 229
    mount --bind /tmp/fuse /dev/fuse
    [ -e /etc/mtab ] || ln -s ../proc/self/mounts /etc/mtab
    # sudo looks up the host's name, and the varied build's (a minbase root
    # has no /etc/hosts).
    grep -qs reprotest-capture-hostname /etc/hosts \
        || printf '127.0.0.1 localhost\n127.0.1.1 %s reprotest-capture-hostname\n' "$(hostname)" >>/etc/hosts
    # Both builds write beside their tree, in a shared sticky folder from
    # which only the .debs are taken away between them: each builder names
    # its .buildinfo and .changes after itself, so that the second builder
    # need not replace the first one's files.
    local status=0 build
    build='DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck'
    # shellcheck disable=SC2016 # expanded by each builder's shell
    build+=' --buildinfo-file="../blockedit_$(id -un).buildinfo" --changes-file="../blockedit_$(id -un).changes"'
    reprotest --verbosity=1 --min-cpus="$(nproc)" --vary=domain_host.use_sudo=1 \
        --vary=user_group.available+=builduser:builduser \
        --store-dir=/build/reprotest -c "$build" . '../*.deb' \
        -- null >/build/reprotest.log 2>&1 || status=$?
    # Each build's settings, as reprotest logged them, and its user.
    awk '/^INFO:reprotest\.build:/ { sub(/^INFO:reprotest\.build: */, ""); held = held "      " $0 "\n"; next }
         /^ dpkg-genbuildinfo .*blockedit_.*\.buildinfo$/ {
             user = $0; sub(/.*blockedit_/, "", user); sub(/\.buildinfo$/, "", user)
             printf "  %s build, as %s:\n%s", (++n == 1 ? "first" : "varied"), user, held; held = "" }' \
        /build/reprotest.log
    if [ "$status" = 0 ]; then
        grep -B 1 -A 10 -E '^Reproduction successful' /build/reprotest.log
    elif [ -s /build/reprotest/experiment-1.diffoscope.out ]; then
        echo "the two builds differ; diffoscope finds:" >&2
        head -n 100 /build/reprotest/experiment-1.diffoscope.out >&2
    else
        echo "reprotest could not build twice; the end of its log:" >&2
        grep -v '^$' /build/reprotest.log | tail -n 30 >&2
    fi
    return "$status"
}

clone() {
    git clone --quiet --branch fresh-check /root/blockedit.git /root/blockedit
}

# Without a display the editor prints one line and exits non-zero: no hang,
# no crash, no page from the toolkit.
run_command() {
    cd /root/blockedit
    local status=0
    timeout -k 10 900 bash tools/run.sh >/tmp/run.out 2>/tmp/run.err || status=$?
    tail -n 3 /tmp/run.out
    cat /tmp/run.err
    # timeout's own statuses first (124: time ran out; 137: killed after
    # it), then the shell's (126: not executable; 127: not found; above
    # 128: ended by a signal).
    case $status in
    0) echo "the run command exited 0 without a display" >&2; return 1 ;;
    124 | 137) echo "the run command hung" >&2; return 1 ;;
    125) echo "timeout could not run the run command" >&2; return 1 ;;
    126 | 127) echo "the run command could not be started (status $status)" >&2; return 1 ;;
    *)
        if [ "$status" -gt 128 ]; then
            echo "the run command was ended by SIG$(kill -l $((status - 128)) 2>/dev/null || echo "nal $((status - 128))")" >&2
            return 1
        fi
        ;;
    esac
    tail -n 1 /tmp/run.err | grep -q '^blockedit: cannot open a window: ' \
        || { echo "the run command did not end on the one line" >&2; return 1; }
    if grep -E 'qt\.qpa|Abort|core dumped' /tmp/run.err; then
        echo "the toolkit wrote a page of its own" >&2
        return 1
    fi
}

test_command() {
    cd /root/blockedit
    bash tools/test.sh
}

# With nothing but g++, make, cmake and qt6-base-dev, the plain build (in
# the tree the suite with Qt 6 then builds on, with its flags: any warning
# fails the build); then the editor driven through its "Open file" dialog as
# the installed package's own test drives it (which needs an X server and
# xdotool, installed after the build).
qt6_only() {
    cd /root/blockedit
    if ! cmake -S . -B build-qt6 -DBLOCKEDIT_WERROR=ON >/tmp/configure.out 2>&1; then
        tail -n 30 /tmp/configure.out >&2
        return 1
    fi
    grep -h '^-- Building with Qt' /tmp/configure.out
    grep -q '^-- Building with Qt 6' /tmp/configure.out || { echo "configure did not choose Qt 6" >&2; return 1; }
    if ! cmake --build build-qt6 -j"$(nproc)" >/tmp/build.out 2>&1; then
        grep -E -B 2 -A 6 'error|warning:' /tmp/build.out | head -n 60 >&2 || tail -n 30 /tmp/build.out >&2
        return 1
    fi
    install xvfb xdotool x11-utils
    BLOCKEDIT=$PWD/build-qt6/app/blockedit bash debian/tests/edit-through-dialog
}

test_qt6() {
    cd /root/blockedit
    bash tools/test.sh --qt6
}

[ $# -ge 1 ] || { echo "usage: $0 STEP [ARG...]" >&2; exit 2; }
step=$1
shift
case $step in
install) install "$@" ;;
reprotest) reprotest_step ;;
clone) clone ;;
run-command) run_command ;;
test-command) test_command ;;
qt6-only) qt6_only ;;
test-qt6) test_qt6 ;;
*) echo "$0: no step $step" >&2; exit 2 ;;
esac
