#!/usr/bin/env bash
# The real program with a private Secret Service whose keyring is kept between its runs (as
# scripts/run.sh gives it), against the demo server keeping its sessions across a restart: a
# sign-in with Remember me keeps the address, the choice and the refresh token, and the next start
# still opens at the login view, asking the server nothing of the session, with the password the
# one thing left to type. Also --raise-only, which scripts use to find out whether a copy with an
# open window runs.
#   program-remembered-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
with_keyring=$(dirname "$0")/../sim/with-keyring.sh
source "$(dirname "$0")/x-session.sh"
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null &&
    command -v secret-tool >/dev/null ||
    { echo "SKIP: dbus-run-session, gnome-keyring-daemon or secret-tool is missing"; exit 0; }

mkdir -p "$out"
rm -f "$out"/remembered-*.png
x_session_start
sessions=$X_WORK/sessions.txt
qlm_demo_start "$demo" --control --sessions "$sessions"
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

# The refresh token in the kept keyring, read as another client of the Secret Service would
# (only while the program is closed: one daemon at a time keeps that keyring).
stored_token() {
    dbus-run-session -- sh "$with_keyring" --keep "$X_WORK/keyring" \
        secret-tool lookup target QeloAudio/LicenseManager/refresh 2>/dev/null
}

# The requests the demo server received since it started, one "METHOD target" a line.
requests_received() {
    local listed
    listed=$(curl -sf "${QLM_DEMO_BASE%/api/v2}/__control/requests") || return 1
    grep -o '"[A-Z]\+ [^"]*"' <<<"$listed" | tr -d '"'
}
update_check_made() { [[ $(requests_received) == *"GET /api/v2/license-manager/latest"* ]]; }

step "without a running copy --raise-only starts nothing (exit code 2)"
code=0
timeout 20 "$program" --raise-only >/dev/null 2>&1 || code=$?
((code == 2)) || fail "--raise-only without a copy ended with exit code $code"
x_window_gone "QELO License Manager" || fail "--raise-only opened a window"

step "sign in with Remember me"
start_with_keyring
x_sign_in_demo "$wid" --remember
x_wait_until 10 grep -q '"remember_me": true' "$HOME/.config/Qelo Audio/License Manager/settings.json" ||
    fail "Remember me was not ticked"
if grep -q "could not persist the session" "$X_HOME_LOG"; then fail "the token was not stored: $(grep persist "$X_HOME_LOG")"; fi

step "--raise-only with the window open raises it (exit code 0) and opens no second copy"
xlogo -geometry 1200x800+0+0 &
X_PIDS+=("$!")
x_wait_until 10 x_active_window_is_not "$wid" || fail "the cover window did not open"
timeout 20 "$program" --raise-only >/dev/null 2>&1 || fail "--raise-only did not hand over to the open window"
x_wait_until 10 x_active_window_is "$wid" || fail "the running window was not raised"
close_program
stored=$(stored_token)
[[ -n $stored ]] || fail "no refresh token in the keyring after signing in with Remember me"

step "the server restarts with its kept sessions; the next start opens at the login view and asks nothing of the session"
kill "$demo_pid"
wait "$demo_pid" 2>/dev/null || true
[[ -s $sessions ]] || fail "the server kept no session"
qlm_demo_start "$demo" --control --sessions "$sessions"
start_with_keyring
x_wait_until 15 x_login_view_remembers "$wid" "demo@qelo.example" ||
    fail "the next start does not show the login view as Remember me left it: no $X_LOGIN_MISSING"
x_shot "$wid" "$out/remembered-1-login-view-at-the-next-start.png"
# The update check is the one request of a start.
x_wait_until 10 update_check_made || fail "the start made no update check"
close_program
asked=$(requests_received) || fail "the demo server does not list its requests"
if grep '/auth/' <<<"$asked"; then fail "the start asked the server about the session"; fi
[[ $(stored_token) == "$stored" ]] || fail "the stored refresh token changed without a sign-in"
# The token kept is a session of the account's: the restarted server still accepts it.
curl -sf -X POST "$QLM_DEMO_BASE/auth/refresh" -H 'Content-Type: application/json' -H 'X-Qelo-Client: test' \
    -H 'X-Qelo-Client-Id: test' -d "{\"refresh_token\":\"$stored\"}" >/dev/null ||
    fail "the stored refresh token is no session the server knows"

step "at the next start the password is all there is to type"
start_with_keyring
x_wait_until 15 x_login_view_remembers "$wid" "demo@qelo.example" || fail "no login view as Remember me left it: no $X_LOGIN_MISSING"
xdotool type --delay 15 "qelo-demo-2026"
xdotool key Return
x_wait_until 15 x_has_colour "$wid" "${header[@]}" || fail "no header after typing the password and Return"
x_shot "$wid" "$out/remembered-2-signed-in-with-the-password.png"
close_program
echo "program remembered test passed; screenshots in $out"
