#!/usr/bin/env bash
# Runs a command in a Wayland session of its own: a headless compositor with
# one screen of the size (in device pixels) and scale given, and a runtime
# folder and session bus of its own. The command gets WAYLAND_DISPLAY and no
# X11 display; its exit status is the script's.
#   wayland_session.sh [--turned|--second WxH[@SCALE]] weston|mutter|sway|kwin_wayland WIDTHxHEIGHT SCALE -- COMMAND...
# weston takes whole scales only. sway draws its own title bars, and tells
# where it put each window over its IPC socket (SWAYSOCK, given to the
# command); it refuses to run as root, so for root it runs as nobody. KDE's
# KWin draws its own title bars too (Breeze's, from kwin-style-breeze), takes
# its scale from KDE's display settings (kscreen-doctor), and runs the
# scripts it is given over the session bus: what they print goes to its log,
# whose path the command gets as BLOCKEDIT_KWIN_LOG. mutter lays its screens out as GNOME does:
# at a whole scale in device pixels (its default), at a fractional one in
# logical pixels, with the framebuffer scaled (the setting GNOME's own
# fractional scaling turns on); with --turned its screen is turned a quarter
# (portrait). With --second WxH[@SCALE], mutter and sway have a second
# screen, of that size and scale (100 % unless given), right of the first.
set -euo pipefail
usage="usage: wayland_session.sh [--turned|--second WxH[@SCALE]] weston|mutter|sway|kwin_wayland WIDTHxHEIGHT SCALE -- COMMAND..."
transform=0
second=""
if [ "${1:-}" = --turned ]; then
    transform=1
    shift
elif [ "${1:-}" = --second ]; then
    second=${2:?$usage}
    shift 2
fi
compositor=${1:?$usage}
size=${2:?$usage}
scale=${3:?$usage}
[ "${4:-}" = -- ] || { echo "$usage" >&2; exit 2; }
shift 4
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }

fail() { echo "wayland_session: $*" >&2; exit 1; }
command -v "$compositor" >/dev/null || fail "$compositor missing (Debian package $compositor)"

# mutter needs a session bus, and its scale is set over it: the script
# starts again inside a bus of its own.
if [ -z "${WAYLAND_SESSION_BUS:-}" ]; then
    command -v dbus-run-session >/dev/null || fail "dbus-run-session missing (Debian package dbus)"
    options=()
    [ "$transform" = 0 ] || options=(--turned)
    [ -z "$second" ] || options=(--second "$second")
    WAYLAND_SESSION_BUS=1 exec dbus-run-session -- \
        bash "$0" "${options[@]}" "$compositor" "$size" "$scale" -- "$@"
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The compositor's settings are its own too, never the user's.
export XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
socket=wayland-session
log=$work/compositor.log

case $compositor in
weston)
    [ "$transform" = 0 ] || fail "--turned is for mutter"
    [ -z "$second" ] || fail "--second is for mutter and sway"
    # (Its headless screen is given in logical pixels.)
    weston --backend=headless-backend.so --socket="$socket" --idle-time=0 \
        --width=$((${size%x*} / scale)) --height=$((${size#*x} / scale)) --scale="$scale" \
        >"$log" 2>&1 &
    ;;
mutter)
    if [ "${scale%.*}" != "$scale" ] && [ "${scale#*.}" != 0 ]; then
        printf '[org/gnome/mutter]\nexperimental-features=["scale-monitor-framebuffer"]\n' \
            >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
    fi
    monitors=(--virtual-monitor "$size")
    [ -z "$second" ] || monitors+=(--virtual-monitor "${second%@*}")
    mutter --headless --wayland --no-x11 --wayland-display="$socket" "${monitors[@]}" \
        >"$log" 2>&1 &
    ;;
sway)
    [ "$transform" = 0 ] || fail "--turned is for mutter"
    printf 'xwayland disable\noutput HEADLESS-1 resolution %s scale %s position 0 0\n' \
        "$size" "$scale" >"$work/sway.config"
    outputs=1
    if [ -n "$second" ]; then
        # Right of the first, in logical pixels.
        size2=${second%@*}
        scale2=1
        [ "$size2" = "$second" ] || scale2=${second#*@}
        right=$(awk -v w="${size%x*}" -v s="$scale" 'BEGIN { printf "%d", w / s }')
        printf 'output HEADLESS-2 resolution %s scale %s position %s 0\n' "$size2" "$scale2" \
            "$right" >>"$work/sway.config"
        outputs=2
    fi
    as_user=()
    if [ "$(id -u)" = 0 ]; then
        chmod 755 "$work"
        chown nobody "$XDG_RUNTIME_DIR"
        as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
    fi
    "${as_user[@]}" env XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" HOME="$work" PATH="$PATH" \
        WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=$outputs WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway --config "$work/sway.config" >"$log" 2>&1 &
    # (It names its socket itself.)
    for _ in $(seq 300); do
        found=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n 1)
        [ -n "$found" ] && socket=$found && break
        kill -0 $! 2>/dev/null || break
        sleep 0.1
    done
    ;;
kwin_wayland)
    [ "$transform" = 0 ] || fail "--turned is for mutter"
    [ -z "$second" ] || fail "--second is for mutter and sway"
    # kwin_wayland carries a file capability (CAP_SYS_RESOURCE), which a
    # process cannot be given where its bounding set lacks it (a container,
    # an unshared root): there it cannot even start. A copy without the
    # capability runs the same.
    kwin=$(command -v kwin_wayland)
    if ! "$kwin" --version >/dev/null 2>&1; then
        cp "$kwin" "$work/kwin_wayland"
        kwin=$work/kwin_wayland
    fi
    command -v kscreen-doctor >/dev/null \
        || fail "kscreen-doctor missing (Debian package libkscreen-bin, or libkf5screen-bin on Debian 12)"
    # Its screen at 100 %; the scale is set below, as KDE's display settings
    # set it (KWin 6 keeps a scale of its own for a new screen, whatever its
    # --scale said).
    XDG_CACHE_HOME=$work/cache QT_LOGGING_RULES=kwin_scripting.debug=true \
        "$kwin" --virtual --socket="$socket" --width="${size%x*}" --height="${size#*x}" \
        >"$log" 2>&1 &
    export BLOCKEDIT_KWIN_LOG=$log
    ;;
*) fail "no compositor $compositor: weston, mutter, sway or kwin_wayland" ;;
esac
for _ in $(seq 300); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
    kill -0 $! 2>/dev/null || break
    sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/$socket" ] || fail "$compositor did not start: $(tail -n 5 "$log")"

if [ "$compositor" = mutter ]; then
    # Its display settings' own interface, as GNOME's Settings uses it: the
    # current state names the monitor and its mode, and the scale (and the
    # turn) is set on the one logical monitor.
    config="org.gnome.Mutter.DisplayConfig"
    call() {
        gdbus call --session --dest "$config" --object-path /org/gnome/Mutter/DisplayConfig \
            --method "$config.$1" "${@:2}"
    }
    state=""
    for _ in $(seq 100); do
        state=$(call GetCurrentState 2>/dev/null) && break
        sleep 0.1
    done
    [ -n "$state" ] || fail "mutter's display settings did not answer: $(tail -n 5 "$log")"
    serial=$(sed -n 's/^(uint32 \([0-9]*\),.*/\1/p' <<<"$state")
    connector=$(grep -o "(('[^']*'" <<<"$state" | head -n 1 | tr -d "('")
    mode=$(grep -o "'${size}@[0-9.]*'" <<<"$state" | head -n 1 | tr -d "'")
    if [ -z "$serial" ] || [ -z "$connector" ] || [ -z "$mode" ]; then
        fail "no monitor of $size in mutter's state: $state"
    fi
    logical="(0, 0, $scale, uint32 $transform, true, [('$connector', '$mode', @a{sv} {})])"
    if [ -n "$second" ]; then
        # Right of the first: in device pixels at a whole scale, in logical
        # ones at a fractional one.
        connector2=$(grep -o "(('[^']*'" <<<"$state" | sed -n 2p | tr -d "('")
        size2=${second%@*}
        scale2=1.0
        [ "$size2" = "$second" ] || scale2=${second#*@}
        mode2=$(grep -o "'${size2}@[0-9.]*'" <<<"$state" | head -n 1 | tr -d "'")
        [ -n "$connector2" ] && [ -n "$mode2" ] || fail "no monitor of $size2 in mutter's state: $state"
        right=$(awk -v w="${size%x*}" -v s="$scale" 'BEGIN { printf "%d", s == int(s) ? w : w / s }')
        logical+=", ($right, 0, $scale2, uint32 0, false, [('$connector2', '$mode2', @a{sv} {})])"
    fi
    call ApplyMonitorsConfig "$serial" 1 "[$logical]" "@a{sv} {}" \
        >/dev/null || fail "mutter refused the scale $scale: $(call GetCurrentState)"
fi

if [ "$compositor" = kwin_wayland ] && [ "$scale" != 1 ]; then
    # KDE's own tool for its display settings (a Qt program, on this
    # session's Wayland display).
    doctor=(env -u DISPLAY QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY="$socket" kscreen-doctor)
    output=$("${doctor[@]}" --outputs 2>&1 | sed 's/\x1b\[[0-9;]*m//g' \
        | awk '$1 == "Output:" { print $3; exit }') || true
    [ -n "$output" ] || fail "kscreen-doctor found no screen of KWin's: $("${doctor[@]}" --outputs 2>&1 | tail -n 3)"
    "${doctor[@]}" "output.$output.scale.$scale" >"$work/kscreen-doctor.log" 2>&1 \
        || fail "kscreen-doctor did not set the scale $scale: $(tail -n 3 "$work/kscreen-doctor.log")"
fi

if [ "$compositor" = sway ]; then
    SWAYSOCK=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'sway-ipc.*' | head -n 1)
    [ -n "$SWAYSOCK" ] || fail "sway made no IPC socket: $(tail -n 5 "$log")"
    export SWAYSOCK
fi

status=0
env -u DISPLAY -u WAYLAND_SOCKET WAYLAND_DISPLAY="$socket" "$@" || status=$?
exit "$status"
