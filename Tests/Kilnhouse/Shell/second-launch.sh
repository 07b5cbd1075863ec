#!/bin/sh
# Two real processes: a second `calyxa` hands its files to the running one and exits 0, the file
# managers' action without files is refused with its sentence and status 1, and the running one
# quits cleanly on SIGTERM. A developer check started meanwhile runs by itself instead of handing over.
#   second-launch.sh <calyxa> <work folder>
set -u
calyxa=$1
work=$2

rm -rf "$work"
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
printf 'a,b\n1,2\n' >"$work/one.csv"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS
log="$work/home/state/Brindlewood/Calyxa/events.log"

"$calyxa" >"$work/first.out" 2>&1 &
first=$!
fail() {
    echo "FAIL: $*"
    kill -KILL "$first" 2>/dev/null
    exit 1
}
# Waits up to $1 twentieths of a second for the command after it to succeed.
wait_for() {
    tries=$1
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        tries=$((tries - 1))
        sleep 0.05
    done
    return 1
}

wait_for 400 test -S "$work/run/calyxa.socket" || fail "the first instance never listened"

timeout 30 "$calyxa" --service "$work/one.csv" >"$work/second.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "second launch exited $status: $(cat "$work/second.out")"
wait_for 200 grep -q "service loaded 1 files" "$log" || fail "the first instance didn't take the file"

timeout 30 "$calyxa" --service >"$work/empty.out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "empty service launch exited $status"
grep -qx "Select files in your file manager, then choose Convert with Calyxa." "$work/empty.out" ||
    fail "empty service launch said: $(cat "$work/empty.out")"

# A check is never handed to the running instance: it runs, reports and ends by itself.
timeout 30 "$calyxa" --menubar-check >"$work/check.out" 2>"$work/check.err"
status=$?
[ "$status" -eq 0 ] || fail "--menubar-check exited $status: $(cat "$work/check.out" "$work/check.err")"
grep -qx "after hiding: menu bar icon: absent" "$work/check.out" || fail "--menubar-check said: $(cat "$work/check.out")"

kill -TERM "$first"
wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "the first instance exited $status on SIGTERM"
[ ! -e "$work/run/calyxa.socket" ] || fail "the socket outlived the instance"

echo "second launch reached the running instance"
