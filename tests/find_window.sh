# shellcheck shell=bash
# Sourced by the scripts that drive the editor's windows with xdotool.
#
#   find_window REGEX
#       prints the id of the first viewable window whose name matches
#       REGEX, waiting 30 s at most; fails (status 1) if none appears. (A
#       window found before it is mapped cannot be given the focus: X
#       answers BadMatch.)
#
# A search reads the name of every window, and one that closes meanwhile
# (the dialog just answered) makes xdotool fail with BadWindow: then it
# looks again.
find_window() {
    local id
    for _ in $(seq 60); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
        [ -n "$id" ] && echo "$id" && return 0
        sleep 0.5
    done
    return 1
}
