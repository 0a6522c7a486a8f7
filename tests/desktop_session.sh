# shellcheck shell=bash
# A desktop session for the screen-reader tests, sourced by them: its own
# folders, an X server (Xvfb), a D-Bus session bus and, on it, the
# accessibility bus turned on as a screen reader turns it on.
#
#   run_in_session SCRIPT ARGUMENT...
#       runs "bash SCRIPT --inside-session WORK ARGUMENT..." inside the new
#       session, WORK being a folder of the session's own, removed after;
#       exits with the script's status
#   enable_accessibility   (inside the session)
# Whatever the session started ends with it.
# Both expect a function fail MESSAGE from the sourcing script.

# shellcheck source=xvfb.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"

run_in_session() {
    local script=$1 status=0
    shift
    work=$(mktemp -d)
    # (Without errexit: a process that ends of itself meanwhile must not
    # turn a passed test into a failed one.)
    trap 'set +e; kill $(jobs -p) 2>/dev/null; end_session; wait 2>/dev/null; rm -rf "$work"' EXIT
    # The session's folders, its display, then its bus: the bus's services
    # see the display, as in a desktop session.
    export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home
    mkdir -m 700 "$XDG_RUNTIME_DIR" "$HOME"
    start_xvfb "$work/xvfb.log" || fail "no X server for the session"
    dbus-run-session -- bash "$script" --inside-session "$work" "$@" || status=$?
    exit "$status"
}

# Ends every process that carries this session's runtime folder in its
# environment: whatever the session started and left behind (the bus's
# services; speech-dispatcher and its modules, which outlive Orca), and
# nothing of anyone else's.
end_session() {
    local entry pid pids=() state
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" = $$ ] && continue
        if tr '\0' '\n' 2>/dev/null <"$entry/environ" | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
            pids+=("$pid")
        fi
    done
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -9 "${pids[@]}" 2>/dev/null || true
    # Gone, or dead and waiting to be reaped, before their folders go.
    for _ in $(seq 50); do
        state=
        for pid in "${pids[@]}"; do
            state+=$(sed 's/.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null | tr -d 'Z') || true
        done
        [ -z "$state" ] && return 0
        sleep 0.1
    done
    return 0
}

# What an X11 desktop does at login: start the accessibility bus and put its
# address on the screen's root window, where toolkits look for it first.
# Then what a screen reader does when it starts: turn accessibility on.
enable_accessibility() {
    local address
    address=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress) || fail "the session has no accessibility bus (org.a11y.Bus)"
    xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "${address// /}"
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
        variant:boolean:true >/dev/null
}
