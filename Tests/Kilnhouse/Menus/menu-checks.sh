#!/bin/sh
# The three menu checks of the application run for real, offscreen, in a private home: the tray
# check prints its five lines; the conversion check turns a 2560 × 1600 PNG into a 1280 × 800 JPEG
# (measured again here with PIL) and passes; a square picture and a run without files fail with
# status 1; the lifecycle check opens the menu six times.
#   menu-checks.sh <calyxa> <work folder>
set -u
calyxa=$1
work=$2
python=/usr/bin/python3

rm -rf "$work"
mkdir -p "$work/in" "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

fail() {
    echo "$1"
    [ -f "$work/err" ] && cat "$work/err"
    exit 1
}

# Runs the program with the arguments; its output in $out, its status in $status.
run() {
    out=$(timeout 60 "$calyxa" "$@" 2>"$work/err")
    status=$?
    echo "$out"
}

"$python" - "$work/in" <<'PY' || fail "the pictures could not be made"
import sys
from PIL import Image
folder = sys.argv[1]
wide = Image.linear_gradient("L").resize((2560, 1600)).convert("RGB")
wide.save(folder + "/wide.png")
wide.save(folder + "/wide-copy.png")
Image.new("RGB", (1600, 1600), (200, 90, 46)).save(folder + "/square.png")
PY

# The tray check first, while the checks' settings hold no recent files yet.
run --menubar-check
[ "$status" -eq 0 ] || fail "the tray check ended with $status"
name=$(basename "$calyxa")
expected="menu bar icon: present at 0,0 size 0×0 · accepts drops: false
title: ''
menu: Open Calyxa | Convert Files… [⌘o] | — | Settings… [⌘,] | Report a Problem… | — | Quit Calyxa [⌘q]
with recents: Open Calyxa | Convert Files… [⌘o] | — | Recent | $name | Clear Recents | — | Settings… [⌘,] | Report a Problem… | — | Quit Calyxa [⌘q]
after hiding: menu bar icon: absent"
[ "$out" = "$expected" ] || fail "the tray check printed something else"

pass="PASS: menu command → 1280×800 JPEG → results menu; original bytes preserved"
run --menu-conversion-check "$work/in/wide.png"
[ "$status" -eq 0 ] || fail "the conversion check ended with $status"
[ "$out" = "$pass" ] || fail "the conversion check printed something else"
cmp -s "$work/in/wide.png" "$work/in/wide-copy.png" || fail "the source changed"
jpeg=$(find "$XDG_DATA_HOME/Brindlewood/Calyxa/Exports" -name 'menu-check-*.jpg' | head -n 1)
[ -n "$jpeg" ] || fail "no JPEG in the exports folder"
measured=$("$python" -c 'import sys; from PIL import Image; i = Image.open(sys.argv[1]); print(i.format, i.size[0], i.size[1])' "$jpeg")
[ "$measured" = "JPEG 1280 800" ] || fail "the JPEG measures $measured"
echo "independently measured: $measured"

run --menu-conversion-check "$work/in/square.png"
[ "$status" -eq 1 ] || fail "the square picture ended with $status"
[ "$out" = "FAIL: unexpected output pixels, source change, or missing results action" ] || fail "wrong square verdict"

run --menu-conversion-check
[ "$status" -eq 1 ] || fail "the run without files ended with $status"
[ "$out" = "FAIL: enabled conversion command missing near top" ] || fail "wrong verdict without files"

run --menu-lifecycle-check "$work/in/square.png"
[ "$status" -eq 0 ] || fail "the lifecycle check ended with $status"
expected=$(printf 'Menu lifecycle: opened %s/6\n' 1 2 3 4 5 6; echo "PASS: three tracked replacements and two idle reopens; all six tracking calls returned.")
[ "$out" = "$expected" ] || fail "the lifecycle check printed something else"

echo "menu checks passed"
