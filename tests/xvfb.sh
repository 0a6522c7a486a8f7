# shellcheck shell=bash
# The one way the tests and tools start an X server of their own; sourced.
#
#   start_xvfb LOG [WIDTHxHEIGHT [XVFB_ARGUMENT...]]
#       starts Xvfb on a free display with one screen of the size given
#       (1920x1080 by default), and exports DISPLAY for it, with
#       WAYLAND_DISPLAY unset; Xvfb's process id is left in $xvfb_pid, its
#       output in LOG. Returns 1, saying why on standard error, if Xvfb is
#       missing or did not start within 30 s.
#
# Xvfb picks the display itself and writes its number once it takes
# clients, so two tests never race for one.
start_xvfb() {
    local log=$1 size=${2:-1920x1080} displayfd number
    shift $(($# < 2 ? $# : 2))
    command -v Xvfb >/dev/null || { echo "Xvfb missing (Debian package xvfb)" >&2; return 1; }
    exec {displayfd}<> <(:)
    Xvfb -displayfd "$displayfd" -noreset -screen 0 "${size}x24" -nolisten tcp "$@" >"$log" 2>&1 &
    # shellcheck disable=SC2034 # the sourcing script's to stop
    xvfb_pid=$!
    if ! read -r -t 30 -u "$displayfd" number; then
        exec {displayfd}<&-
        echo "Xvfb did not start: $(cat "$log")" >&2
        return 1
    fi
    exec {displayfd}<&-
    export DISPLAY=:$number
    unset WAYLAND_DISPLAY
}
