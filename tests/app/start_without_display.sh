#!/usr/bin/env bash
# The program started with no display at all: one line on standard error and exit status 1,
# where the window toolkit alone would abort.
set -uo pipefail
program=$1
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR \
    timeout 30 "$program" 2>"$errors" >/dev/null
status=$?
cat "$errors"
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, expected 1" >&2; exit 1; }
[ "$(wc -l <"$errors")" -eq 1 ] || { echo "FAIL: not one line on standard error" >&2; exit 1; }
grep -qx 'quorvel: no display: neither DISPLAY nor WAYLAND_DISPLAY is set' "$errors" ||
    { echo "FAIL: not the no-display message" >&2; exit 1; }
echo "no display: told in one line, status 1"
