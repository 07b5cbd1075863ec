#!/bin/sh
# `calyxa --help` and `--version` answer in the terminal with no display at all; an unknown option is
# refused with status 2 instead of being taken for a file.
#   launch-arguments.sh <calyxa> <work folder>
set -u
calyxa=$1
work=$2
rm -rf "$work"
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
fail() {
    echo "FAIL: $*"
    exit 1
}

timeout 30 "$calyxa" --help >"$work/help.out" 2>"$work/help.err"
status=$?
[ "$status" -eq 0 ] || fail "--help exited $status: $(cat "$work/help.err")"
head -n 1 "$work/help.out" | grep -qx 'Usage: calyxa \[FILE\]\.\.\.' || fail "--help said: $(cat "$work/help.out")"

timeout 30 "$calyxa" --version >"$work/version.out" 2>"$work/version.err"
status=$?
[ "$status" -eq 0 ] || fail "--version exited $status: $(cat "$work/version.err")"
grep -qx 'Calyxa [0-9].*' "$work/version.out" || fail "--version said: $(cat "$work/version.out")"

timeout 30 "$calyxa" --bogus "$work/a.png" >"$work/bogus.out" 2>"$work/bogus.err"
status=$?
[ "$status" -eq 2 ] || fail "--bogus exited $status"
grep -qx 'calyxa: unknown option “--bogus”. Run “calyxa --help” to see the options.' "$work/bogus.err" ||
    fail "--bogus said: $(cat "$work/bogus.err")"
echo "launch arguments: ok"
