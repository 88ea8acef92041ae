#!/usr/bin/env bash
# The real program with a private Secret Service whose keyring is kept between its runs (as
# scripts/run.sh gives it), against the demo server keeping its sessions across a restart: a
# sign-in with Remember me resumes at the next start without the password. Also --raise-only,
# which scripts use to find out whether a copy with an open window runs.
#   program-remembered-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
with_keyring=$(dirname "$0")/../sim/with-keyring.sh
source "$(dirname "$0")/x-session.sh"
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null ||
    { echo "SKIP: dbus-run-session or gnome-keyring-daemon is missing"; exit 0; }

mkdir -p "$out"
x_session_start
sessions=$X_WORK/sessions.txt
qlm_demo_start "$demo" --sessions "$sessions"
demo_pid=${X_PIDS[-1]}
header=(0 0 1100 4 '#1b3055')

# Starts the program on its own D-Bus session with the kept keyring; sets program_pid and wid.
start_with_keyring() {
    QELO_API_BASE=$QLM_DEMO_BASE dbus-run-session -- sh "$with_keyring" --keep "$X_WORK/keyring" "$program" \
        >>"$X_WORK/program.out" 2>&1 &
    program_pid=$!
    X_PIDS+=("$program_pid")
    wid=$(x_wait_window "QELO License Manager") || fail "no window"
}

close_program() {
    xdotool windowactivate --sync "$wid" key alt+F4
    x_wait_until 20 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end"
    local code=0
    wait "$program_pid" || code=$?
    ((code == 0)) || fail "the program ended with exit code $code"
}

step "without a running copy --raise-only starts nothing (exit code 2)"
code=0
timeout 20 "$program" --raise-only >/dev/null 2>&1 || code=$?
((code == 2)) || fail "--raise-only without a copy ended with exit code $code"
x_window_gone "QELO License Manager" || fail "--raise-only opened a window"

step "sign in with Remember me"
start_with_keyring
x_wait_until 10 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "the login card is not drawn"
x_click "$wid" 550 301
xdotool type --delay 15 "demo@qelo.example"
x_click "$wid" 550 363
xdotool type --delay 15 "qelo-demo-2026"
x_click "$wid" 380 400
x_click "$wid" 550 363
xdotool key Return
x_wait_until 15 x_has_colour "$wid" "${header[@]}" || fail "no header after signing in"
x_wait_until 10 grep -q '"remember_me": true' "$HOME/.config/Qelo Audio/License Manager/settings.json" ||
    fail "Remember me was not ticked"
if grep -q "could not persist the session" "$X_HOME_LOG"; then fail "the session was not kept: $(grep persist "$X_HOME_LOG")"; fi

step "--raise-only with the window open raises it (exit code 0) and opens no second copy"
xlogo -geometry 1200x800+0+0 &
X_PIDS+=("$!")
x_wait_until 10 x_active_window_is_not "$wid" || fail "the cover window did not open"
timeout 20 "$program" --raise-only >/dev/null 2>&1 || fail "--raise-only did not hand over to the open window"
x_wait_until 10 x_active_window_is "$wid" || fail "the running window was not raised"
close_program

step "the server restarts with its kept sessions; the next start resumes without the password"
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
[[ -s $sessions ]] || fail "the server kept no session"
qlm_demo_start "$demo" --sessions "$sessions"
start_with_keyring
x_wait_until 15 x_has_colour "$wid" "${header[@]}" || fail "the remembered session did not resume"
x_wait_until 10 grep -q "session restored" "$X_HOME_LOG" || fail "the log does not say the session resumed"
x_shot "$wid" "$out/remembered-1-resumed.png"
close_program
echo "program remembered test passed; screenshots in $out"
