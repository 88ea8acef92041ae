#!/usr/bin/env bash
# The real program shows a click without any further input, also when the click's events reach
# it while it waits on the X server: the framework's event loop waits in poll() on the X socket,
# and events that one of its own round trips read into Xlib's queue used to wait there, the click
# unhandled and the window unchanged, until the next input. A window manager that takes clicks
# for focus (openbox) would hold the click until the server is let go, so there is none here.
#   program-redraw-test.sh PROGRAM DEMO_SERVER HELD_CLICK ARTEFACT_DIR [--no-mit-shm]
set -euo pipefail
program=$1 demo=$2 held_click=$3 out=$4
shift 4
source "$(dirname "$0")/x-session.sh"

name=redraw${1:+-no-mit-shm}
mkdir -p "$out"
rm -f "$out/$name"-*.png
x_session_start --no-window-manager "$@"
qlm_demo_start "$demo"
export QELO_API_BASE=$QLM_DEMO_BASE

# Window 1100 x 720: the first card's tick box, and the selection bar's counter above the list.
tick_at=(43 255) tick_box=26x26+30+242 counter_box=300x40+42+153

# Pixels of the window in the box that differ from the picture.
differs_from() { # PICTURE BOX
    local count
    x_import "$wid" "$X_WORK/now.png" || return 1
    count=$(convert "$1" "$X_WORK/now.png" -crop "$2" +repage miff:- | compare -metric AE - null: 2>&1) || true
    [[ $count =~ ^[0-9]+$ ]] && ((count > 0))
}

step "start the program and sign in to the demo account"
"$program" >"$X_WORK/program.out" 2>&1 &
X_PIDS+=("$!")
wid=$(x_wait_window "QELO License Manager") || fail "no window"
x_sign_in_demo "$wid"
x_wait_until 15 grep -q "synchronised 3 product" "$X_HOME_LOG" || fail "no catalogue refresh"
x_wait_until 10 x_has_colour "$wid" 796 272 130 20 '#aab4c8' || fail "the first card is not drawn"
# The pictures follow the list; the last one stored before the picture to compare with is taken.
x_wait_until 15 test -s "$HOME/.config/Qelo Audio/License Manager/cache/images/qelo-demo-drums.png" ||
    fail "the pictures are not in the cache"
xdotool mousemove --window "$wid" "${tick_at[@]}"
# Until the hover has been painted and nothing else changes.
sleep 1
x_shot "$wid" "$out/$name-1-before.png"

step "one click on the first card's tick box while the program waits on the server; no input after it"
"$held_click" || fail "the click could not be sent"
x_wait_until 10 differs_from "$out/$name-1-before.png" "$counter_box" \
    || { x_shot "$wid" "$out/$name-2-after.png"; fail "the click is not shown (no further input was sent)"; }
differs_from "$out/$name-1-before.png" "$tick_box" || fail "the counter changed but the tick box did not"
x_shot "$wid" "$out/$name-2-after.png"
echo "program redraw test passed; screenshots in $out"
