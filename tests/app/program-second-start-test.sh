#!/usr/bin/env bash
# The real program started again while a copy whose window was closed still waits for its
# installer (the signed demo installers under Wine, held while a file exists): the new start
# shows what it waits for and opens the program by itself once the installer has ended. Also a
# third start meanwhile (it brings the waiting window forward and ends), the installer ending
# while a start still decides, a waiting start the user closes, a copy that does not answer and
# one that was killed.
#   program-second-start-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR DEMO_INSTALLERS_DIR WINE_PREFIX
set -euo pipefail
program=$1 demo=$2 out=$3 installers=$4 prefix=$(realpath -m "$5")
source "$(dirname "$0")/x-session.sh"

[[ -f $installers/QeloDemoSynth-1.0.0.exe ]] || { echo "SKIP: the demo installers are missing"; exit 0; }

mkdir -p "$out"
rm -f "$out"/second-start-*.png
x_session_start
sim_prefix_prepare "$prefix" QeloDemoSynth QeloDemoVerb || { echo "SKIP: Wine is missing"; exit 0; }
qlm_demo_start "$demo"
export QELO_API_BASE=$QLM_DEMO_BASE
# A demo installer waits while this file exists (it marks its start in "hold.running").
hold=$X_WORK/hold
export QLM_DEMO_HOLD_FILE="Z:${hold//\//\\}"

main_title="QELO License Manager"
waiting_title="QELO License Manager - Waiting"
socket="$XDG_RUNTIME_DIR/qelo-license-manager/instance.sock"

# Signs the copy in, installs product number CARD from its card with the installer held, and
# closes the window once the installer runs. Sets program_pid.
close_during_held_install() {
    local card=$1
    rm -f "$hold" "$hold.running"
    x_start_signed_in "$program" --remember
    x_wait_until 15 grep -q "synchronised 3 product" "$X_HOME_LOG" || fail "no catalogue refresh"
    : >"$hold"
    x_click "$wid" 1007 $((196 + 118 * card + 29))
    x_wait_until 90 test -f "$hold.running" || fail "the held installer did not start"
    xdotool windowactivate --sync "$wid" key alt+F4
    x_wait_until 10 x_window_gone "$main_title" || fail "the window stayed while the installer ran"
    x_wait_until 10 grep -q "quitting: waiting for the operation under way to end" "$X_HOME_LOG" ||
        fail "the program does not say it waits for the installer"
}

# The window a start opened by itself, at its login view as the sign-in with Remember me left it.
program_window_opens() {
    local w
    w=$(x_wait_window "$main_title") || fail "the program's window did not open by itself"
    x_wait_until 10 x_login_view_remembers "$w" "demo@qelo.example" || fail "no login view as Remember me left it: no $X_LOGIN_MISSING"
    echo "$w"
}

step "close during a held install; a second start shows what it waits for, a third brings it forward"
close_during_held_install 0
first=$program_pid
started=$EPOCHREALTIME
start_copy; second=$started_pid
waiting=$(x_wait_window "$waiting_title") || fail "the second start shows nothing: $(tail -n 5 "$X_WORK/program.out")"
x_wait_until 10 x_painted "$waiting" || fail "the waiting window is not drawn"
echo "the waiting window was drawn $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s after the second start"
x_wait_until 10 says "$waiting" "Installing QELO Demo Synth" || fail "the waiting window does not name the install"
x_shot root "$out/second-start-1-waiting.png"
# Minimised, so that only the third start can bring it back.
xdotool windowminimize --sync "$waiting"
x_wait_until 10 bash -c "(( \$(xdotool search --onlyvisible --name '^$waiting_title\$' | wc -l) == 0 ))" ||
    fail "the waiting window was not minimised"
start_copy; third=$started_pid
expect_exit_0 "$third" "the third start"
x_wait_until 10 bash -c "(( \$(xdotool search --onlyvisible --name '^$waiting_title\$' | wc -l) == 1 ))" ||
    fail "the third start did not bring the waiting window back"
x_wait_until 10 x_painted "$waiting" || fail "the waiting window brought back is not drawn"
grep -q "^QELO License Manager waits already for the copy that was closed to end: that waiting window was brought to the front.$" \
    "$X_WORK/program.out" || fail "the third start does not say what it brought forward"
x_shot root "$out/second-start-2-third-start-brought-it-forward.png"
(($(windows_titled "$waiting_title") == 1)) || fail "a second waiting window"
for pid in "$first" "$second"; do kill -0 "$pid" 2>/dev/null || fail "process $pid ended during the wait"; done
(($(windows_titled "$main_title") == 0)) || fail "a program window opened while the installer ran"

step "the installer ends: the program opens by itself, once"
rm -f "$hold"
expect_exit_0 "$first" "the closed copy"
reopened=$(program_window_opens)
x_wait_until 10 x_window_gone "$waiting_title" || fail "a waiting window stayed after the program opened"
x_shot root "$out/second-start-3-opened-by-itself.png"
(($(windows_titled "$main_title") == 1)) || fail "more than one program window"
grep -q "ended while quitting: done - Installation complete" "$X_HOME_LOG" || fail "the install did not end in the closed copy"
grep -q "started after waiting .* s for the copy that was closed to end" "$X_HOME_LOG" || fail "the log does not say why it started late"
xdotool windowactivate --sync "$reopened" key alt+F4
expect_exit_0 "$second" "the program that opened by itself"

step "a waiting start the user closes ends; the installer ending while a start decides"
close_during_held_install 1
first=$program_pid
start_copy; closed_by_user=$started_pid
waiting=$(x_wait_window "$waiting_title") || fail "the start shows nothing"
x_wait_until 10 x_painted "$waiting" || fail "the waiting window is not drawn"
xdotool windowactivate --sync "$waiting" key alt+F4
expect_exit_0 "$closed_by_user" "the waiting start closed by the user"
kill -0 "$first" 2>/dev/null || fail "the closed copy ended with the waiting start"
rm -f "$hold"
start_copy; deciding=$started_pid
expect_exit_0 "$first" "the closed copy"
reopened=$(program_window_opens)
x_wait_until 10 x_window_gone "$waiting_title" || fail "a waiting window stayed after the program opened"
xdotool windowactivate --sync "$reopened" key alt+F4
expect_exit_0 "$deciding" "the start made as the installer ended"

step "a copy that does not answer: the start says so and gives way once it answers"
start_copy; hung=$started_pid
hung_window=$(program_window_opens)
kill -STOP "$hung"
start_copy; asking=$started_pid
waiting=$(x_wait_window "$waiting_title") || { kill -CONT "$hung"; fail "the start shows nothing while the copy hangs"; }
x_wait_until 10 x_painted "$waiting" || { kill -CONT "$hung"; fail "the waiting window is not drawn"; }
x_wait_until 10 says "$waiting" "has not answered yet" || { kill -CONT "$hung"; fail "the waiting window does not say the copy does not answer"; }
x_shot root "$out/second-start-4-no-answer.png"
kill -CONT "$hung"
expect_exit_0 "$asking" "the start that gave way to the copy that answered"
x_wait_until 10 x_window_gone "$waiting_title" || fail "the waiting window stayed"
kill -0 "$hung" 2>/dev/null || fail "the copy that hung has ended"

step "a copy that was killed leaves its socket: the next start opens the program at once"
kill -KILL "$hung"
wait "$hung" 2>/dev/null || true
[[ -S $socket ]] || fail "no socket left behind (the test would prove nothing)"
start_copy; after_crash=$started_pid
reopened=$(program_window_opens)
(($(windows_titled "$waiting_title") == 0)) || fail "the start waited for a copy that is gone"
xdotool windowactivate --sync "$reopened" key alt+F4
expect_exit_0 "$after_crash" "the start after the killed copy"
echo "program second start test passed; screenshots in $out"
