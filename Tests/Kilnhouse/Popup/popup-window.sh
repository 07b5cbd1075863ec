#!/bin/sh
# The popup as a real X11 window: Calyxa started with two files on a private Xvfb server maps a
# 540 × 660 window titled "Calyxa", which a root screenshot captures; then the popup check on the same
# server reports the formats both files share. Exits 77 (skipped) without Xvfb or the X11 tools.
#   popup-window.sh <calyxa> <work folder>
set -u
calyxa=$1
work=$2

for tool in Xvfb xwininfo xwd; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work/in" "$work/home" "$work/run"
chmod 700 "$work/run"
printf '{"items": [{"name": "kiln", "size": 3}]}\n' >"$work/in/catalog.json"
printf '{"order": 42, "paid": true}\n' >"$work/in/order.json"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
    tries=$1
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        tries=$((tries - 1))
        sleep 0.1
    done
    return 1
}

server=
app=
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it listens, so two runs on one
# machine can't take the same display.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
server=$!
wait_for 100 test -s "$work/display" || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
wait_for 100 xwininfo -root || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

"$calyxa" "$work/in/catalog.json" "$work/in/order.json" >"$work/calyxa.log" 2>&1 &
app=$!

# The popup's window, once it is mapped: "0x… "Calyxa": (…)  540x660+x+y  +x+y".
popup_window() {
    xwininfo -root -tree | grep '"Calyxa"' | grep -o '^ *0x[0-9a-f]*' | while read -r id; do
        if xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then
            echo "$id"
            return
        fi
    done
}
mapped() { [ -n "$(popup_window)" ]; }
if ! wait_for 600 mapped; then
    echo "the popup window was never mapped"
    xwininfo -root -tree
    cat "$work/calyxa.log"
    exit 1
fi
id=$(popup_window)
geometry=$(xwininfo -id "$id")
echo "$geometry"
width=$(echo "$geometry" | sed -n 's/^ *Width: //p')
height=$(echo "$geometry" | sed -n 's/^ *Height: //p')
if [ "$width" != 540 ] || [ "$height" != 660 ]; then
    echo "the popup is ${width}x${height}, not 540x660"
    exit 1
fi

# A fresh server keeps the pointer at the middle of the screen, (640, 512): the popup's top edge sits
# at the pointer, its left edge 36 left of it, moved up to stay 8 above the bottom.
x=$(echo "$geometry" | sed -n 's/^ *Absolute upper-left X: *//p')
y=$(echo "$geometry" | sed -n 's/^ *Absolute upper-left Y: *//p')
if [ "$x" != 604 ] || [ "$y" != 356 ]; then
    echo "the popup opened at ($x, $y), not at (604, 356)"
    exit 1
fi

xwd -root -silent -out "$work/screen.xwd" || { echo "the screenshot failed"; exit 1; }
[ -s "$work/screen.xwd" ] || { echo "the screenshot is empty"; exit 1; }
echo "screenshot: $work/screen.xwd"

# The gear opens the settings page and the back arrow returns, clicked like a user would (skipped
# without xdotool). The pointer rests on the header, where nothing reacts to hovering, for each picture;
# the settings page looks different from the batch page, and coming back looks the same again.
if command -v xdotool >/dev/null 2>&1; then
    picture() { xwd -id "$id" -silent -out "$1"; }
    rest() { xdotool mousemove $((x + 32)) $((y + 32)); }
    differs() { picture "$work/page.xwd" && ! cmp -s "$work/page.xwd" "$1"; }
    same() { picture "$work/page.xwd" && cmp -s "$work/page.xwd" "$1"; }
    # The batch page is pictured once it is drawn and settled: not one colour, and two pictures in a
    # row alike.
    drawn() { [ "$(/usr/bin/convert "xwd:$1" -format %k info: 2>/dev/null)" -gt 1 ] 2>/dev/null; }
    settled() { picture "$work/kiln.xwd" && drawn "$work/kiln.xwd" && ! differs "$work/kiln.xwd"; }
    rest
    wait_for 300 settled || { echo "the batch page never settled"; exit 1; }
    # The gear: 28 × 28, the second button from the right edge of the header.
    xdotool mousemove $((x + 470)) $((y + 32)) click 1
    rest
    wait_for 300 differs "$work/kiln.xwd" || { echo "the gear didn't change the page"; exit 1; }
    picture "$work/settings.xwd"
    echo "settings page: $work/settings.xwd"
    xdotool mousemove $((x + 32)) $((y + 32)) click 1
    wait_for 300 same "$work/kiln.xwd" || { echo "the back arrow didn't bring the batch page back"; exit 1; }
    echo "the gear opened the settings page and the back arrow returned"
fi

# The running instance ends on SIGTERM like on a quit.
kill "$app"
wait "$app" 2>/dev/null
app=

# The check on the same server: a real window again, and the formats the two files share.
report=$(timeout 120 "$calyxa" --popup-check "$work/shots" --keep-open "$work/in/catalog.json" \
    "$work/in/order.json" 2>"$work/check.log")
status=$?
echo "$report"
[ "$status" -eq 0 ] || { echo "the check ended with $status"; cat "$work/check.log"; exit 1; }
echo "$report" | grep -q '^\[plan\] .* ; routes=.*json.*yaml' || { echo "no shared JSON and YAML routes"; exit 1; }
[ -s "$work/shots/01-plan.png" ] || { echo "no picture"; exit 1; }
# After a conversion the popup closes and asks the window manager to give the focus back to the
# window that was active before it: another client's window stands in for it, and a listener on the
# root window sees the request (there is no window manager to carry it out).
if command -v xlogo >/dev/null 2>&1 && command -v xprop >/dev/null 2>&1 && command -v xev >/dev/null 2>&1; then
    start_logo() { xlogo >"$work/xlogo.log" 2>&1 & other=$!; }
    logo() { xwininfo -name xlogo 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p'; }
    shown() { [ -n "$(logo)" ]; }
    # On a busy machine the stand-in client has been seen to quit before it mapped: start it once more.
    start_logo
    if ! wait_for 300 shown; then
        kill "$other" 2>/dev/null
        start_logo
        wait_for 300 shown || { echo "xlogo never showed"; cat "$work/xlogo.log"; kill "$other" 2>/dev/null; exit 1; }
    fi
    previous=$(logo)
    xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$previous"
    # The listener also reports the root's property changes: one set here shows that it listens.
    timeout 300 xev -root -event substructure -event property >"$work/root-events.txt" 2>&1 &
    listener=$!
    listening() {
        xprop -root -f CALYXA_TEST_PING 8s -set CALYXA_TEST_PING ping && grep -q PropertyNotify "$work/root-events.txt"
    }
    wait_for 300 listening || { echo "the root listener never started"; kill "$other" "$listener"; exit 1; }
    timeout 120 "$calyxa" --popup-check "$work/shots-convert" --convert --format yaml "$work/in/order.json" \
        >"$work/convert.log" 2>&1 || { echo "the converting check failed"; cat "$work/convert.log"; kill "$other" "$listener"; exit 1; }
    handed() { grep -A1 "ClientMessage event.*window $previous," "$work/root-events.txt" | grep -q _NET_ACTIVE_WINDOW; }
    found=0
    wait_for 300 handed && found=1
    kill "$other" "$listener" 2>/dev/null
    [ "$found" -eq 1 ] || { echo "the focus wasn't handed back to $previous"; cat "$work/root-events.txt"; exit 1; }
    echo "focus handed back to $previous"
fi
echo "popup window check passed"
