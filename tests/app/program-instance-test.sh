#!/usr/bin/env bash
# The real program, with a home folder of 120 characters, where its single-instance lock or its
# channel cannot be had: never two program windows while a copy answers, the running copy's log
# says why, and what a start answers is true (a copy out of reach is named as such, in the
# waiting window and by --raise-only).
#   program-instance-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
source "$(dirname "$0")/x-session.sh"

mkdir -p "$out"
rm -f "$out"/instance-*.png
x_session_start
# The lock and the socket live in the runtime folder, so the home folder's length is of no matter.
home=$X_WORK/h
home=$home$(printf 'o%.0s' $(seq $((120 - ${#home}))))
export HOME=$home
mkdir -p "$HOME"
((${#HOME} == 120)) || fail "the home folder is ${#HOME} characters long"
X_HOME_LOG="$HOME/.config/Qelo Audio/License Manager/logs/qlm.log"
qlm_demo_start "$demo"
export QELO_API_BASE=$QLM_DEMO_BASE

main_title="QELO License Manager"
waiting_title="QELO License Manager - Waiting"
place=$XDG_RUNTIME_DIR/qelo-license-manager

# Starts a copy that opens the program; sets running and running_window.
start_running_copy() {
    start_copy
    running=$started_pid
    running_window=$(x_wait_window "$main_title") || fail "the program's window did not open"
    x_wait_until 10 x_painted "$running_window" || fail "the program's window is not drawn"
}

close_running_copy() {
    xdotool windowactivate --sync "$running_window" key alt+F4
    expect_exit_0 "$running" "the program"
}

# --raise-only's exit code into raise_code, what it said into raise_said.
raise_only() {
    raise_code=0
    raise_said=$(timeout 20 "$program" --raise-only 2>&1) || raise_code=$?
}

step "a home folder of 120 characters: a second start raises the running window"
start_running_copy
[[ -S $place/instance.sock ]] || fail "no socket in $place"
start_copy
expect_exit_0 "$started_pid" "the second start"
(($(windows_titled "$main_title") == 1)) || fail "more than one program window"
grep -q "^QELO License Manager runs already: its window was brought to the front.$" "$X_WORK/program.out" ||
    fail "the second start does not say that it handed over"
close_running_copy

step "a lock that cannot be opened: the copy runs and says why; later starts hand over to it"
rm -f "$place/instance.lock"
mkdir "$place/instance.lock"
start_running_copy
x_wait_until 10 grep -q "started without the single-instance lock, which cannot be taken ($place/instance.lock" "$X_HOME_LOG" ||
    fail "the log does not say that the lock cannot be taken"
for n in 1 2; do
    start_copy
    expect_exit_0 "$started_pid" "start $n while the copy without the lock runs"
done
raise_only
((raise_code == 0)) || fail "--raise-only answered $raise_code ($raise_said) while the copy runs"
(($(windows_titled "$main_title") == 1)) || fail "more than one program window"
x_shot root "$out/instance-1-lock-unavailable.png"
close_running_copy
rmdir "$place/instance.lock"

step "a channel that cannot listen: the copy says so, and later starts name it as out of reach"
rm -f "$place/instance.sock"
mkdir "$place/instance.sock"
start_running_copy
x_wait_until 10 grep -q "the single-instance channel cannot listen ($place/instance.sock" "$X_HOME_LOG" ||
    fail "the log does not say that the channel cannot listen"
raise_only
((raise_code == 3)) || fail "--raise-only answered $raise_code while a copy out of reach runs"
# (Its last line: a debug build prints the framework's version first.)
[[ ${raise_said##*$'\n'} == "Another copy of the License Manager is running but cannot be reached." ]] ||
    fail "--raise-only said: $raise_said"
start_copy
waiting_start=$started_pid
waiting=$(x_wait_window "$waiting_title") || fail "the start shows nothing"
x_wait_until 10 x_painted "$waiting" || fail "the waiting window is not drawn"
x_wait_until 10 says "$waiting" "is running but cannot be reached" || fail "the waiting window does not say the copy is out of reach"
x_shot root "$out/instance-2-out-of-reach.png"
(($(windows_titled "$main_title") == 1)) || fail "a second program window"
close_running_copy
running=$waiting_start
running_window=$(x_wait_window "$main_title") || fail "the waiting start did not open the program once the copy ended"
x_wait_until 10 x_window_gone "$waiting_title" || fail "the waiting window stayed"
close_running_copy
echo "program instance test passed; screenshots in $out"
