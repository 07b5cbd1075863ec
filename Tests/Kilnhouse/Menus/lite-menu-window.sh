#!/bin/sh
# The lite menu and the tray icon on a private Xvfb server: Calyxa in lite mode started with a file
# pops its menu up at the pointer, which a screenshot captures; then, with trayer as the XEmbed tray,
# the tray check reports where the icon really sits. Both menu checks pass on that server too. Exits 77 (skipped) without Xvfb or the X11 tools;
# the tray part is left out without trayer.
#   lite-menu-window.sh <calyxa> <work folder>
set -u
calyxa=$1
work=$2

for tool in Xvfb xwininfo xwd; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work/in" "$work/home/config/Brindlewood" "$work/run"
chmod 700 "$work/run"
printf '{"order": 42, "paid": true}\n' >"$work/in/order.json"
/usr/bin/python3 -c 'import sys; from PIL import Image; Image.linear_gradient("L").resize((2560, 1600)).convert("RGB").save(sys.argv[1])' \
    "$work/in/wide.png" || { echo "the picture could not be made"; exit 1; }
# Lite mode, and no login item on this first start.
printf '[General]\nkiln.mode=lite\nkiln.loginItemDefaulted=true\n' >"$work/home/config/Brindlewood/Calyxa.ini"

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
tray=
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null
    [ -n "$tray" ] && kill "$tray" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
server=$!
wait_for 300 test -s "$work/display" || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
wait_for 300 xwininfo -root || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

"$calyxa" "$work/in/order.json" >"$work/calyxa.log" 2>&1 &
app=$!

# The menu's window once it is mapped; the activation host has a longer name.
menu_window() {
    xwininfo -root -tree | grep '"Calyxa": ' | grep -o '^ *0x[0-9a-f]*' | while read -r id; do
        if xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then
            echo "$id"
            return
        fi
    done
}
mapped() { [ -n "$(menu_window)" ]; }
if ! wait_for 600 mapped; then
    echo "the lite menu was never mapped"
    xwininfo -root -tree
    cat "$work/calyxa.log"
    exit 1
fi
# A fresh server keeps the pointer at the middle of the screen, (640, 512): the menu opens there,
# moved up only as far as it must to fit. It is rebuilt once the file is read; the check waits for that.
placed() {
    id=$(menu_window)
    [ -n "$id" ] || return 1
    geometry=$(xwininfo -id "$id")
    x=$(echo "$geometry" | sed -n 's/^ *Absolute upper-left X: *//p')
    y=$(echo "$geometry" | sed -n 's/^ *Absolute upper-left Y: *//p')
    width=$(echo "$geometry" | sed -n 's/^ *Width: //p')
    [ "$x" = 640 ] && [ "$y" -le 512 ] && [ "$width" -ge 260 ]
}
wait_for 300 placed
echo "$geometry"
if ! placed; then
    echo "the menu opened at ($x, $y), $width wide, not at the pointer (640, 512)"
    exit 1
fi
xwd -root -silent -out "$work/screen.xwd" || { echo "the screenshot failed"; exit 1; }
[ -s "$work/screen.xwd" ] || { echo "the screenshot is empty"; exit 1; }
echo "screenshot: $work/screen.xwd"
kill "$app"
wait "$app" 2>/dev/null
app=

# Both menu checks on the real X11 server, where the menu grabs the pointer and the keyboard.
for check in --menu-lifecycle-check --menu-conversion-check; do
    verdict=$(timeout 60 "$calyxa" "$check" "$work/in/wide.png" 2>"$work/check.log" | tail -n 1)
    echo "$check: $verdict"
    case "$verdict" in
    PASS:*) ;;
    *)
        echo "$check did not pass on X11"
        cat "$work/check.log"
        exit 1
        ;;
    esac
done

if ! command -v trayer >/dev/null 2>&1; then
    echo "trayer is not installed: the tray part is left out"
    echo "lite menu window check passed"
    exit 0
fi
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
    >"$work/trayer.log" 2>&1 &
tray=$!
wait_for 300 sh -c 'xwininfo -root -tree | grep -q panel' || true
report=$(timeout 60 "$calyxa" --menubar-check 2>"$work/check.log")
status=$?
echo "$report"
[ "$status" -eq 0 ] || { echo "the tray check ended with $status"; cat "$work/check.log"; exit 1; }
first=$(echo "$report" | head -n 1)
case "$first" in
"menu bar icon: present at "*" size 0×0 · accepts drops: false" | "menu bar icon: present at 0,0 "*)
    echo "the tray icon has no place on the tray: $first"
    exit 1
    ;;
"menu bar icon: present at "*) ;;
*)
    echo "unexpected first line: $first"
    exit 1
    ;;
esac
echo "lite menu window check passed"
