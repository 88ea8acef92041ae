#!/usr/bin/env bash
# The real program as its user meets it: started against the demo account on a display of its
# own and driven by X input (xdotool). Keeps a screenshot of every step in the artefact folder.
#   program-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
source "$(dirname "$0")/x-session.sh"

mkdir -p "$out"
x_session_start
qlm_demo_start "$demo"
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
