#!/usr/bin/env bash
# The real program against the demo account with a newer release of the manager announced,
# driven by X input: the banner after sign-in, Update All on the updates page, the support-log
# export from the settings page, "Update now" handing over to the signed demo installer of the
# manager and the program quitting; then a second run whose manager installer was tampered with.
#   program-update-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR DEMO_INSTALLERS_DIR WINE_PREFIX
set -euo pipefail
program=$1 demo=$2 out=$3 installers=$4 prefix=$(realpath -m "$5")
source "$(dirname "$0")/x-session.sh"

[[ -f $installers/QeloLicenseManager-1.0.9.exe ]] || { echo "SKIP: the demo installers are missing"; exit 0; }

mkdir -p "$out"
rm -f "$out"/update-*.png
x_session_start
mkdir -p "$HOME/Desktop"

# A prefix of this test's own, so that it never meets the other tests' installs.
sim_prefix_prepare "$prefix" QeloDemoSynth QeloLicenseManager || { echo "SKIP: Wine is missing"; exit 0; }

step "QELO Demo Synth 1.0.0 is installed and 1.1.0 is published"
"$SIM_WINE" "$installers/QeloDemoSynth-1.0.0.exe" /VERYSILENT >/dev/null 2>&1
"$SIM_WINESERVER" -w
[[ $(installed_version QeloDemoSynth) == 1.0.0 ]] || fail "the demo synth did not install"
qlm_demo_start "$demo" --control --manager-update
grep -q "manager update: 1.0.9 announced (signed demo installer)" "$X_WORK/demo.out" || fail "the demo server does not offer the signed manager installer"
curl -sf -X POST "${QLM_DEMO_BASE%/api/v2}/__control/publish" -H 'Content-Type: application/json' -d '{"product_id":"qelo-demo-synth","version":"1.1.0"}' >/dev/null \
    || fail "could not publish 1.1.0"
export QELO_API_BASE=$QLM_DEMO_BASE

# Window 1100 x 720: tabs at y 82..114; pages from (16, 124); the banner row 662..694.
banner_box=(16 662 876 32)

step "start the program and sign in: the banner offers 1.0.9"
"$program" >"$X_WORK/program.out" 2>&1 &
program_pid=$!
X_PIDS+=("$program_pid")
wid=$(x_wait_window "QELO License Manager") || fail "no window"
x_sign_in_demo "$wid"
x_wait_until 15 grep -q "latest 1.0.9 (update available)" "$X_HOME_LOG" || fail "the check did not find 1.0.9"
x_wait_until 10 x_has_colour "$wid" "${banner_box[@]}" '#203763' || fail "no banner"
x_wait_until 15 grep -q "synchronised 3 product" "$X_HOME_LOG" || fail "no catalogue refresh"
x_shot "$wid" "$out/update-1-banner.png"

step "the updates page lists the synth; Update All brings it to 1.1.0"
x_click "$wid" 247 98
# Row 0's Update button (100 x 30 at x 965, y 249 in the window).
x_wait_until 10 x_has_colour "$wid" 965 249 100 30 '#8a4a1f' || fail "no update row"
x_shot "$wid" "$out/update-2-updates-page.png"
x_click "$wid" 29 197   # select all
x_click "$wid" 1019 197 # Update All
x_wait_until 120 grep -q "done: QELO Demo Synth 1.1.0" "$X_HOME_LOG" || fail "the update did not finish"
[[ $(installed_version QeloDemoSynth) == 1.1.0 ]] || fail "the prefix does not hold 1.1.0"
x_answer_window "Install All" Return "$out/update-3-summary.png"
no_update_row() { ! x_has_colour "$wid" 965 249 100 30 '#8a4a1f'; }
x_wait_until 15 no_update_row || fail "the row is still listed"
# "All installed products are up to date." in the middle of the list area.
x_wait_until 10 x_has_colour "$wid" 400 425 300 25 '#aab4c8' || fail "the list does not say everything is up to date"
x_shot "$wid" "$out/update-4-up-to-date.png"

step "the settings page exports the support log to a zip of the log files"
x_click "$wid" 413 98
x_click "$wid" 129 246 # Export Support Log...
zip=$HOME/Desktop/QeloLicenseManager-support-log.zip
x_answer_window "Export support log" Return "$out/update-5-save-dialog.png" x_painted
x_wait_until 10 test -s "$zip" || fail "no zip on the Desktop"
# "Support log exported to ..." in green on the status line.
x_wait_until 10 x_has_colour "$wid" 34 272 1032 22 '#77dd77' || fail "no green status line"
x_wait_until 10 x_active_window_is "$wid" || fail "the save dialog stayed open"
x_shot "$wid" "$out/update-6-exported.png"
entries=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
logs=$(cd "$(dirname "$X_HOME_LOG")" && ls *.log | sort | tr '\n' ' ')
[[ $entries == "$logs" ]] || fail "zip entries '$entries' are not the log files '$logs'"
if unzip -p "$zip" | grep -Eq 'qelo-demo-2026|"?(at|rt)_[A-Za-z0-9_-]{8,}'; then fail "a password or token is in the export"; fi

step "Update now downloads, verifies and starts the signed manager installer; the program quits"
x_click "$wid" 953 678
x_wait_until 60 grep -q "installer started, quitting so it can replace the executable" "$X_HOME_LOG" || fail "no hand-over"
x_shot root "$out/update-7-handed-over.png" || true
x_wait_until 20 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not quit"
# Wine writes its registry out once the installer's processes have ended.
manager_installed() { [[ $(installed_version QeloLicenseManager) == 1.0.9 ]]; }
x_wait_until 90 manager_installed || fail "the manager installer did not run"
grep -q "package verified, launching installer" "$X_HOME_LOG" || fail "the package was not verified"

step "a second run with a tampered manager installer: the verification fails and the banner stays"
tampered=$X_WORK/tampered
mkdir -p "$tampered"
cp "$installers"/signing-thumbprint.txt "$installers"/QeloLicenseManager-1.0.9.exe "$installers"/QeloDemo*.exe "$tampered"/
# One byte in the middle of the program's code: the file still parses, its signature no longer holds.
size=$(stat -c %s "$tampered/QeloLicenseManager-1.0.9.exe")
printf '\x90' | dd of="$tampered/QeloLicenseManager-1.0.9.exe" bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null
qlm_demo_start "$demo" --manager-update --installers-dir "$tampered"
export QELO_API_BASE=$QLM_DEMO_BASE
"$program" >"$X_WORK/program2.out" 2>&1 &
program_pid=$!
X_PIDS+=("$program_pid")
wid=$(x_wait_window "QELO License Manager") || fail "no window on the second run"
x_sign_in_demo "$wid"
x_wait_until 10 x_has_colour "$wid" "${banner_box[@]}" '#203763' || fail "no banner on the second run"
x_click "$wid" 953 678
x_wait_until 60 grep -q "\[selfupdate\] signature: " "$X_HOME_LOG" || fail "the tampered installer was not refused by its signature"
x_answer_window "Update" Return "$out/update-8-verification-failed.png"
x_wait_until 10 x_has_colour "$wid" "${banner_box[@]}" '#203763' || fail "the banner is gone after the failure"
kill -0 "$program_pid" 2>/dev/null || fail "the program ended after the failure"
[[ $(grep -c "installer started, quitting" "$X_HOME_LOG") == 1 ]] || fail "the tampered installer was started"
x_shot "$wid" "$out/update-9-banner-kept.png"
xdotool windowactivate --sync "$wid" key alt+F4
x_wait_until 20 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end"
echo "program update test passed; screenshots in $out"
