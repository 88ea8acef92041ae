#!/usr/bin/env bash
# The real program as its user meets it: started against the demo account on a display of its
# own and driven by X input (xdotool). Keeps a screenshot of every step in the artefact folder.
#   program-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
source "$(dirname "$0")/x-session.sh"

mkdir -p "$out"
x_session_start
qlm_demo_start "$demo" --slow-downloads
export QELO_API_BASE=$QLM_DEMO_BASE

# Layout of the login card in a window of 1100 x 720 (the card is 440 x 520, centred).
cx=330 cy=100
email_at=(550 $((cy + 201))) password_at=(550 $((cy + 263))) status_box=(370 $((cy + 398)) 360 40)
# The header's user lines lie between the title and the buttons.
name_box=(400 12 560 26)

step "start the program"
"$program" >"$X_WORK/program.out" 2>&1 &
program_pid=$!
X_PIDS+=("$program_pid")
wid=$(x_wait_window "QELO License Manager") || fail "no window"
x_wait_until 10 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "the login card is not drawn"
x_shot "$wid" "$out/program-1-login.png"

step "a wrong password is refused with the server's text"
x_click "$wid" "${email_at[@]}"
xdotool type --delay 15 "demo@qelo.example"
x_click "$wid" "${password_at[@]}"
xdotool type --delay 15 "not-the-password"
xdotool key Return
x_wait_until 15 x_has_colour "$wid" "${status_box[@]}" '#ff5a4a' || fail "no refusal in red"
x_shot "$wid" "$out/program-2-wrong-password.png"
grep -q "Incorrect email or password\|invalid_credentials" "$X_HOME_LOG" || fail "the refusal is not in the log"

step "sign in"
x_click "$wid" "${password_at[@]}"
xdotool key ctrl+a BackSpace
xdotool type --delay 15 "qelo-demo-2026"
xdotool key Return
x_wait_until 15 x_has_colour "$wid" 0 0 1100 4 '#1b3055' || fail "no header after signing in"
x_wait_until 10 x_has_colour "$wid" "${name_box[@]}" '#f2f4f8' || fail "the user's name is not shown"
x_wait_until 15 grep -q "synchronised" "$X_HOME_LOG" || fail "no catalogue refresh after signing in"
x_shot "$wid" "$out/program-3-signed-in.png"
if grep -q "not-the-password\|qelo-demo-2026" "$X_HOME_LOG"; then fail "a password reached the log"; fi

# --- Keys: nothing under the progress overlay takes the keyboard, and a question is answered by
# Return and Escape only. The demo server's slow downloads keep an install under the overlay; a
# program named like an audio host makes the install ask first.
first_install_at=(1007 225) overlay_cancel_at=(550 406)
# The header's top rows as drawn, and dimmed by the overlay (black at alpha 0xa6 over #1b3055).
header_plain=(0 0 1100 4 '#1b3055') header_dimmed=(0 0 1100 4 '#09111e')
# A box takes keys once its icon is drawn; before that a picture of its window may show what
# lies beneath it (the overlay's card has the box's colours).
warning_icon='#722422' question_icon='#0c596c'
icon_drawn() {
    local w
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
    [[ -n $w ]] && x_has_colour "$w" 0 0 110 120 "$2"
}
installs_started() { grep -c "\[install\] install QELO Demo Synth" "$X_HOME_LOG" || true; }
installs_started_are() { [[ $(installs_started) == "$1" ]]; }

if grep -q "signed demo installers" "$X_WORK/demo.out"; then
step "under the progress overlay Tab and Return reach only its Cancel"
x_wait_until 10 x_has_colour "$wid" 942 210 130 30 '#8a4a1f' || fail "no Install button on the first card"
x_click "$wid" "${first_install_at[@]}"
x_wait_until 15 x_has_colour "$wid" "${header_dimmed[@]}" || fail "no progress overlay over the header"
x_shot "$wid" "$out/program-keys-0-overlay.png"
# Below the overlay the third Tab was the header's "Log out".
xdotool key Tab Tab Tab Return
x_wait_window "QELO Demo Synth" >/dev/null || fail "Return did not press the overlay's Cancel"
x_wait_until 10 icon_drawn "QELO Demo Synth" "$warning_icon" || fail "the outcome box is not drawn"
x_answer_window "QELO Demo Synth" Return "$out/program-keys-1-cancelled-by-keys.png"
x_wait_until 10 x_has_colour "$wid" "${header_plain[@]}" || fail "the header is not back after the install"
if grep -q "\[auth\] logged out" "$X_HOME_LOG"; then fail "a key under the overlay logged the user out"; fi

step "a letter answers no question; Return does"
cp "$(command -v sleep)" "$X_WORK/reaper.exe"
"$X_WORK/reaper.exe" 600 &
host_pid=$!
X_PIDS+=("$host_pid")
x_click "$wid" "${first_install_at[@]}"
question=$(x_wait_window "Close reaper first") || fail "no question about the running host"
x_wait_until 10 icon_drawn "Close reaper first" "$question_icon" || fail "the question is not drawn"
# "c" was Continue beside Cancel; the picture is taken after the key has come through.
xdotool windowactivate --sync "$question" key c
x_shot "$question" "$out/program-keys-2-question-after-c.png" 2>/dev/null || fail "'c' answered the question"
xdotool search --onlyvisible --name '^Close reaper first$' >/dev/null || fail "'c' answered the question"
kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
xdotool windowactivate --sync "$question" key Return
x_wait_until 15 installs_started_are 2 || fail "Return did not continue the install"
# The question lay over the overlay's Cancel.
x_wait_until 10 x_window_gone "Close reaper first" || fail "the question stayed open"
x_wait_until 15 x_has_colour "$wid" "${header_dimmed[@]}" || fail "no progress overlay over the header"
x_click "$wid" "${overlay_cancel_at[@]}"
x_wait_until 15 icon_drawn "QELO Demo Synth" "$warning_icon" || fail "no outcome box after Cancel"
x_answer_window "QELO Demo Synth" Return
x_wait_until 10 x_has_colour "$wid" "${header_plain[@]}" || fail "the header is not back after the install"
else
    echo "note: no signed demo installers, the keys under the overlay and in questions are not tried"
fi

# --- end of the keys

step "a second start leaves one process and raises the running window"
xlogo -geometry 1200x800+0+0 &
X_PIDS+=("$!")
x_wait_until 10 x_active_window_is_not "$wid" || fail "the cover window did not open"
timeout 20 "$program" >"$X_WORK/second.out" 2>&1 || fail "the second start did not end by itself"
kill -0 "$program_pid" 2>/dev/null || fail "the running copy ended"
x_wait_until 10 x_active_window_is "$wid" || fail "the running window was not raised"
x_shot "$wid" "$out/program-4-raised.png"

step "log out"
x_click "$wid" 1039 38
x_wait_until 15 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "no login view after logging out"
x_shot "$wid" "$out/program-5-logged-out.png"

step "close the window (Alt+F4 through the window manager)"
xdotool windowactivate --sync "$wid" key alt+F4
x_wait_until 20 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end"
[[ $(grep -v '^$' "$X_HOME_LOG" | tail -n1) == *"log closed" ]] || fail "the log does not end with 'log closed'"
echo "program test passed; screenshots in $out"
