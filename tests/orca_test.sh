#!/usr/bin/env bash
# What a blind user hears: the Orca screen reader itself, with its default
# settings, reads the editor while keys are pressed as a user presses them.
# A private X server (Xvfb), D-Bus session and accessibility bus; Orca's
# speech is read from its debug log, where every utterance is written as
# "SPEECH OUTPUT: '...'" whether or not a sound device is there.
#
# Heard, in order: the first block as the window appears; a box's name and
# state, with its byte and check bytes; "checked" after Space; a wrong check
# byte with the value it should have; a failed save's message after the box's
# new state.
#
# Orca ends every other Orca of its user that it finds with --replace, and
# will not start beside one without it. So it is never given --replace, and
# where it can be, the whole session runs in a process namespace of its own:
# this Orca sees no other (a user's own screen reader, another run of this
# test) and harms none. A package build is such a namespace already, one
# that allows no other inside it. Whatever the session started
# (speech-dispatcher and its speech module, which outlive Orca) ends with it.
# Usage: orca_test.sh EDITOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=desktop_session.sh
source "$here/desktop_session.sh"
# shellcheck source=find_window.sh
source "$here/find_window.sh"

case ${1:-} in
--inside-session) ;;
--isolated) run_in_session "$0" "$2" ;;
*)
    editor=${1:?usage: orca_test.sh EDITOR}
    for tool in orca xdotool dbus-run-session dbus-send Xvfb xprop unshare; do
        command -v "$tool" >/dev/null \
            || fail "$tool missing (Debian packages orca, xdotool, dbus, at-spi2-core, xvfb, x11-utils, util-linux)"
    done
    # As root a new process namespace is enough; elsewhere (a package build
    # runs as a user) a user namespace comes with it, in which the test is root.
    for isolate in "unshare --pid --fork --mount-proc --kill-child" \
        "unshare --user --map-root-user --pid --fork --mount-proc --kill-child"; do
        # shellcheck disable=SC2086 # a command and its options
        if why=$($isolate true 2>&1); then
            exec $isolate bash "$0" --isolated "$editor"
        fi
    done
    echo "orca: no process namespace of its own here ($why): Orca runs beside this user's" \
        "other processes, and will not start if another Orca of this user is running" >&2
    run_in_session "$0" "$editor"
    ;;
esac
work=$2 editor=$3
log=$work/orca.log

# Forty zero blocks (check bytes FF, 00), but block 2's parity check byte is
# 5A where it should be 00.
file=$work/blocks.bin
for block in $(seq 40); do
    if [ "$block" = 2 ]; then printf '\0\0\0\0\0\0\0\0\377\132'; else printf '\0\0\0\0\0\0\0\0\377\0'; fi
done >"$file"

# What was spoken since line $1 of the log, one utterance a line.
spoken() { tail -n +"$1" "$log" 2>/dev/null | sed -n "s/.*SPEECH OUTPUT: '\(.*\)'.*/\1/p" || true; }
mark() { wc -l <"$log"; }
# An utterance as words: Orca's releases differ in the punctuation and
# capitals they put around the same words, a listener does not.
words() { tr '[:upper:]' '[:lower:]' | tr -cs '[:alnum:]\n' ' ' | sed 's/^ *//; s/ *$//'; }
# Whether one utterance since line $1 holds the words of $2, in order and
# next to each other.
said() {
    local want
    want=$(words <<<"$2")
    spoken "$1" | words | awk -v want=" $want " 'index(" " $0 " ", want) { found = 1 } END { exit !found }'
}
# Waits until Orca has said the text, since line $1: a minute at most, as
# Orca falls far behind on a busy machine.
heard() {
    local since=$1 text=$2
    for _ in $(seq 600); do
        said "$since" "$text" && return 0
        sleep 0.1
    done
    {
        echo "Orca did not say the words \"$(words <<<"$text")\". Since the step began it said:"
        spoken "$since" | grep -v "bit [2-8]\.$" | head -n 40 | sed 's/^/  /' || true
        [ -n "$(spoken "$since")" ] || echo "  nothing"
    } >&2
    fail "Orca did not say \"$text\""
}
press() { xdotool key --delay 80 "$@"; }
# Waits (a minute at most) until Orca has caught up: its log has not grown
# for a second. Orca echoes every key typed, and falls behind a fast typist.
caught_up() {
    local before after
    for _ in $(seq 60); do
        before=$(wc -c <"$log")
        sleep 1
        after=$(wc -c <"$log")
        [ "$before" = "$after" ] && return 0
    done
}

# A desktop session's accessibility bus, turned on as Orca turns it on.
enable_accessibility
# Orca writes its log through Python's block buffer; line-buffered, each
# utterance can be read as soon as it is spoken.
mkdir "$work/python"
cat >"$work/python/sitecustomize.py" <<'PYTHON'
import builtins

_open = builtins.open


def _line_buffered(file, mode="r", buffering=-1, *args, **kwargs):
    if buffering == -1 and "w" in mode and "b" not in mode:
        buffering = 1
    return _open(file, mode, buffering, *args, **kwargs)


builtins.open = _line_buffered
PYTHON
PYTHONPATH=$work/python orca --debug-file="$log" >"$work/orca.out" 2>&1 &
orca=$!
for _ in $(seq 600); do
    [ -s "$log" ] && said 1 "Screen reader on" && break
    kill -0 "$orca" 2>/dev/null || break
    sleep 0.1
done
if ! said 1 "Screen reader on"; then
    kill -0 "$orca" 2>/dev/null && state="still starting after a minute" || state="gone"
    fail "Orca did not start (it is $state): it printed: $(tail -n 5 "$work/orca.out" | tr '\n' '|'); its log ends: $(tail -n 3 "$log" 2>/dev/null | tr '\n' '|')"
fi

QT_QPA_PLATFORM=xcb "$editor" >"$work/editor.log" 2>&1 &
# The "Open file" dialog, answered from the keyboard.
at=$(mark); heard "$at" "File name: text"
xdotool type --delay 10 "$file"
caught_up
at=$(mark); press Return
# No window manager here: give the window the focus, as one would, again
# if it was not mapped yet when asked.
main=$(find_window "^MainWindow$") || { fail "no main window; Orca said since the path was typed: $(spoken "$at" | tail -n 8 | tr "\n" "|")"; }
for _ in $(seq 60); do
    xdotool windowfocus "$main" 2>/dev/null || true
    said "$at" "Block 1, byte 1, bit 1." && break
    sleep 1
done
heard "$at" "Block 1, byte 1, bit 1."       # the first block, where the keyboard starts

at=$(mark); press Down
heard "$at" "Block 2, byte 1, bit 1."
at=$(mark)
for _ in $(seq 9); do press Right; done
heard "$at" "Check byte C2 column header 5A."
heard "$at" "Wrong check byte. Expected 00."
at=$(mark); press Right
heard "$at" "Block 2, byte 1, bit 1 check box not checked."
heard "$at" "Byte 1: 00. Check bytes: FF 5A."
at=$(mark); press space
heard "$at" "checked"
cmp -s <(head -c 20 "$file" | tail -c 10 | od -An -tx1) <(printf '\200\0\0\0\0\0\0\0\177\002' | od -An -tx1) \
    || fail "Space did not edit the file"

# The file replaced by a folder: the next toggle cannot be saved.
rm "$file" && mkdir "$file"
at=$(mark); press Right
heard "$at" "Block 2, byte 1, bit 2 check box not checked."
at=$(mark); press space
heard "$at" "Could not save $(basename "$file"): not a regular file."
# The box's own state first, then the message.
order=$(spoken "$at" | words | grep -n -E "(^| )checked($| )|could not save" || true)
[ "$(sed -n 2p <<<"$order" | grep -c "could not save")" = 1 ] \
    || fail "the box's new state was not heard before the message: $(spoken "$at" | tr '\n' '|')"
echo "orca: heard the window, a box, its toggle, a wrong check byte and a failed save"
