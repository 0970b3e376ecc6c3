#!/usr/bin/env bash
# The program started with no display at all: --help and --version print and exit 0, a wrong
# command line is named on standard error with exit status 2, and a plain start says in one line
# that there is no display and exits with 1, where the window toolkit alone would abort.
set -uo pipefail
program=$1
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# run EXPECTED_STATUS ARGUMENT...: the program without a display; its output in the two files.
run() {
    local expected=$1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR \
        timeout 30 "$program" "$@" >"$output" 2>"$errors"
    local status=$?
    [ "$status" -eq "$expected" ] || fail "quorvel $*: exit status $status, expected $expected"
}

run 0 --help
grep -q '^Usage: quorvel ' "$output" || fail "--help: no usage line"
grep -q -- '--minimized' "$output" || fail "--help: --minimized not named"
[ -s "$errors" ] && fail "--help: wrote to standard error"

run 0 --version
grep -qx 'quorvel [0-9][0-9.]*' "$output" || fail "--version: $(cat "$output")"

run 2 --maximized --frobnicate
[ "$(head -n 1 "$errors")" = "quorvel: unknown option '--frobnicate'" ] ||
    fail "unknown option: $(cat "$errors")"
[ -s "$output" ] && fail "unknown option: wrote to standard output"

run 1
cat "$errors"
[ "$(wc -l <"$errors")" -eq 1 ] || fail "no display: not one line on standard error"
grep -qx 'quorvel: no display: neither DISPLAY nor WAYLAND_DISPLAY is set' "$errors" ||
    fail "not the no-display message"

[ "$failed" -eq 0 ] && echo "help, version, a wrong option and no display: as they should be"
exit "$failed"
