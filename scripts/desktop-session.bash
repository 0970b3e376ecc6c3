# A private X server with a window manager, for the scripts that show Quorvel's window and
# photograph it (scripts/screenshot, scripts/check-package). Source this file. Every wait is
# bounded, and whatever is started here is ended when the sourcing script exits.

desktop_pids=()
desktop_work=$(mktemp -d)

stop_desktop() {
    local index
    for ((index = ${#desktop_pids[@]} - 1; index >= 0; --index)); do
        kill "${desktop_pids[index]}" 2>/dev/null || true
        wait "${desktop_pids[index]}" 2>/dev/null || true
    done
    desktop_pids=()
    rm -rf "$desktop_work"
}
trap stop_desktop EXIT

# wait_for WHAT TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds, at most TRIES times.
wait_for() {
    local what=$1 tries=$2
    shift 2
    for ((; tries > 0; --tries)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "$what did not come" >&2
    return 1
}

# Starts the X server on a free display, then the window manager; exports DISPLAY.
start_desktop() {
    # Xvfb picks the display itself and writes its number once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
        3>"$desktop_work/display" >"$desktop_work/xvfb.log" 2>&1 &
    desktop_pids+=($!)
    wait_for "The X server" 150 test -s "$desktop_work/display"
    DISPLAY=:$(head -n 1 "$desktop_work/display")
    export DISPLAY
    openbox >"$desktop_work/openbox.log" 2>&1 &
    desktop_pids+=($!)
    wait_for "The window manager" 150 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}

# start_window LOG PROGRAM...: starts the program with the desktop's display, without the
# settings that would change its library or cards, and sets `window` to its window once shown.
start_window() {
    local log=$1
    shift
    env -u LD_LIBRARY_PATH -u QUORVEL_SIM_CONFIG -u QUORVEL_SIM_TRACE -u QUORVEL_SIM_REPLAY -u QT_QPA_PLATFORM \
        -u QT_SCALE_FACTOR "$@" >"$log" 2>&1 &
    program_pid=$!
    desktop_pids+=("$program_pid")
    window=""
    local tries
    for ((tries = 300; tries > 0; --tries)); do
        window=$(xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null | head -n 1) || true
        [ -n "$window" ] && break
        if ! kill -0 "$program_pid" 2>/dev/null; then
            echo "The program ended before its window showed:" >&2
            cat "$log" >&2
            return 1
        fi
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "The Quorvel window did not show" >&2
        return 1
    fi
    timeout 10 xdotool windowactivate --sync "$window"
}

# photograph_window FILE: the window with its frame, as the screen shows it.
photograph_window() {
    timeout 30 import -window "$window" -frame -strip "$1"
}
