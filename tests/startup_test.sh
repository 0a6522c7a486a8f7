#!/usr/bin/env bash
# The editor started in every kind of desktop session, with real display
# servers: Xvfb for X11 and a headless weston for Wayland. In each session
# the dialog stand-in answers "Open file" with a sample and flips one box,
# and the file on disk must then hold that edit; or, where no window can be
# opened, the editor says so in one line and exits with status 1.
# Usage: startup_test.sh EDITOR DIALOG_STANDIN QT_MAJOR
set -euo pipefail
editor=${1:?usage: startup_test.sh EDITOR DIALOG_STANDIN QT_MAJOR}
standin=${2:?usage: startup_test.sh EDITOR DIALOG_STANDIN QT_MAJOR}
qt=${3:?usage: startup_test.sh EDITOR DIALOG_STANDIN QT_MAJOR}
# Offered both and told nothing else, Qt 5 takes X11 and Qt 6 Wayland.
both=xcb
[ "$qt" -lt 6 ] || both=wayland
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in Xvfb weston; do
    command -v "$tool" >/dev/null || fail "$tool missing (Debian packages xvfb and weston)"
done

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
bash "$here/../tools/sample.sh" >"$work/sample.bin"

# An X server on a free display.
# shellcheck source=xvfb.sh
source "$here/xvfb.sh"
start_xvfb "$work/xvfb.log" || fail "no X server"
x11=$DISPLAY
unset DISPLAY

# A Wayland compositor with a runtime folder of its own.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
wayland=wayland-blockedit
weston --backend=headless-backend.so --socket="$wayland" --idle-time=0 >"$work/weston.log" 2>&1 &
for _ in $(seq 150); do
    [ -S "$XDG_RUNTIME_DIR/$wayland" ] && break
    sleep 0.2
done
[ -S "$XDG_RUNTIME_DIR/$wayland" ] || fail "weston did not start: $(tail -n 5 "$work/weston.log")"

# Runs the editor with exactly the variables given (KEY=VALUE ...), then
# "--" and its arguments, in a session that has no other display variable.
# Leaves its status in $status and its standard error in $work/err. (A run
# that hangs is ended by the test's own time limit; under timeout(1) the
# sanitizer build's leak check turns a clean exit into status 1.)
start() {
    local variables=()
    while [ "$1" != -- ]; do variables+=("$1"); shift; done
    shift
    cp "$work/sample.bin" "$work/edited.bin"
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${variables[@]}" \
        BENCH_FILE="$work/edited.bin" LD_PRELOAD="$standin" \
        "$editor" "$@" >/dev/null 2>"$work/err" || status=$?
}

# The one edit the stand-in makes, as the offscreen platform makes it.
start -- -platform offscreen
[ "$status" = 0 ] || fail "the editor failed offscreen: status $status: $(grep -v '^"' "$work/err" | tail -n 20)"
cmp -s "$work/edited.bin" "$work/sample.bin" && fail "the stand-in made no edit offscreen"
cp "$work/edited.bin" "$work/expected.bin"
# The program's own trace reaches its standard error once it has started:
# the file name, the length, forty blocks, and the edit.
grep -qx "\"$work/edited.bin\"" "$work/err" || fail "no file name in the trace: $(head -n 3 "$work/err")"
grep -qx "$(wc -c <"$work/sample.bin")" "$work/err" || fail "no length in the trace"
[ "$(grep -cx '"[0-9a-f]*"' "$work/err")" -ge 40 ] || fail "not forty blocks in the trace"
grep -q '^void MainWindow::cellChanged(int, int) ' "$work/err" || fail "no edit in the trace: $(tail -n 5 "$work/err")"

# name | variables | arguments | the platform it must run on
cases=(
    "X11 only|DISPLAY=$x11||xcb"
    "Wayland only|WAYLAND_DISPLAY=$wayland||wayland"
    "X11 and Wayland, no session type: as Qt $qt chooses|DISPLAY=$x11 WAYLAND_DISPLAY=$wayland||$both"
    "-platform offscreen||-platform offscreen|offscreen"
    "--platform offscreen, a Wayland session|WAYLAND_DISPLAY=$wayland|--platform offscreen|offscreen"
    "-display in a Wayland session|WAYLAND_DISPLAY=$wayland|-display $x11|xcb"
    "QT_QPA_PLATFORM=wayland with X11 there too|QT_QPA_PLATFORM=wayland DISPLAY=$x11 WAYLAND_DISPLAY=$wayland||wayland"
    "fallback list xcb;wayland, only Wayland there|QT_QPA_PLATFORM=xcb;wayland WAYLAND_DISPLAY=$wayland||wayland"
    # What login screens set: Qt follows XDG_SESSION_TYPE, whatever the
    # desktop (Debian's Qt 5.15 does so on GNOME too), whether X11
    # (Xwayland) is there or not.
    "a KDE Wayland session, X11 there too|XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE DISPLAY=$x11 WAYLAND_DISPLAY=$wayland||wayland"
    "a sway session, X11 there too|XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway DISPLAY=$x11 WAYLAND_DISPLAY=$wayland||wayland"
    "a GNOME Wayland session, X11 there too|XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME DISPLAY=$x11 WAYLAND_DISPLAY=$wayland||wayland"
    "a GNOME Wayland session without X11|XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME WAYLAND_DISPLAY=$wayland||wayland"
    "an X11 session, Wayland there too|XDG_SESSION_TYPE=x11 DISPLAY=$x11 WAYLAND_DISPLAY=$wayland||xcb"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name variables arguments platform <<<"$entry"
    # shellcheck disable=SC2086 # the table's fields are word lists
    start $variables -- $arguments
    [ "$status" = 0 ] || fail "$name: exit status $status: $(tail -n 5 "$work/err")"
    grep -q "^dialogstandin: platform $platform\$" "$work/err" \
        || fail "$name: not on $platform: $(grep '^dialogstandin: platform' "$work/err")"
    cmp -s "$work/edited.bin" "$work/expected.bin" || fail "$name: the edit is not on disk"
    echo "ok: $name: on $platform, the edit saved"
done

# On Wayland the desktop entry's name is the app id, so docks find its icon.
start WAYLAND_DISPLAY="$wayland" WAYLAND_DEBUG=client --
[ "$status" = 0 ] || fail "Wayland with protocol tracing: exit status $status"
# The protocol trace names each request by its interface, the object's
# number and the request, with the arguments; only the separators differ
# between libwayland releases (xdg_toplevel@12 or xdg_toplevel#12). What counts
# is the app id the window's toplevel asked for.
app_ids=$(grep -a -o 'xdg_toplevel[^A-Za-z0-9_]*[0-9][0-9]*\.set_app_id("[^"]*")' "$work/err" \
    | sed 's/.*set_app_id("\(.*\)")$/\1/' | sort -u)
[ -n "$app_ids" ] || fail "the window set no Wayland app id: $(grep -a -c xdg_toplevel "$work/err") xdg_toplevel lines in the trace"
[ "$app_ids" = io.github.blockedit.blockedit ] \
    || fail "the window's Wayland app id is not the desktop entry's name: $(tr '\n' ' ' <<<"$app_ids")"
echo "ok: Wayland app id io.github.blockedit.blockedit"

# No display at all, and displays that cannot be reached: one line, status 1,
# with the toolkit's reason.
for entry in "no display||could not connect to display" \
    "X11 display that is not there|DISPLAY=:99999|could not connect to display :99999" \
    "Wayland display that is not there|WAYLAND_DISPLAY=wayland-absent|Failed to create wl_display (No such file or directory)"; do
    IFS='|' read -r name variables reason <<<"$entry"
    # shellcheck disable=SC2086
    start $variables --
    [ "$status" = 1 ] || fail "$name: exit status $status, not 1: $(cat "$work/err")"
    [ "$(cat "$work/err")" = "blockedit: cannot open a window: $reason" ] \
        || fail "$name: not the one line with the reason \"$reason\": $(cat "$work/err")"
    cmp -s "$work/edited.bin" "$work/sample.bin" || fail "$name: the file was changed"
    echo "ok: $name: $(cat "$work/err")"
done
echo "start-up: every session tried"
