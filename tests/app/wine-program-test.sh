#!/usr/bin/env bash
# The Windows program as its user meets it: QeloLicenseManager.exe under Wine in a fresh prefix,
# on a display of its own with a window manager, against the demo account, driven by X input.
# Everything below the window is Wine's Win32: the Credential Manager, the registry, the "runas"
# start of the installers and WinVerifyTrust. Keeps a screenshot of every step.
#   wine-program-test.sh PROGRAM.exe DEMO_SERVER DEMO_INSTALLERS_DIR ARTEFACT_DIR
set -euo pipefail
program=$(realpath "$1") demo=$2 installers=$3 out=$4
source "$(dirname "$0")/x-session.sh"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$X_WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_cleanup() {
    "$wineserver" -k >/dev/null 2>&1 || true
    x_cleanup
}
trap wine_cleanup EXIT

# As the shared one, with the program's log.
fail() {
    echo "FAIL: $*" >&2
    [[ -f ${log:-} ]] && { echo "--- the program's log:" >&2; tail -n 40 "$log" >&2; }
    exit 1
}

mkdir -p "$out"
rm -f "$out"/wine-*.png
x_session_start
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

# The demo installers as built, but the reverb's changed after signing: its checksum is served
# for the changed file, so only the signature check can catch it.
mkdir -p "$X_WORK/installers"
cp "$installers"/*.exe "$installers/signing-thumbprint.txt" "$X_WORK/installers/"
printf 'QLM!' | dd of="$X_WORK/installers/QeloDemoVerb-2.0.0.exe" bs=1 seek=1100 conv=notrunc status=none
qlm_demo_start "$demo" --control --installers-dir "$X_WORK/installers"
control=${QLM_DEMO_BASE%/api/v2}/__control

appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Qelo Audio/License Manager"
log="$appdata/logs/qlm.log"
uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\QeloDemoSynth_is1'
vst3="$WINEPREFIX/drive_c/Program Files/Common Files/VST3/QeloDemoSynth.vst3"
data="$WINEPREFIX/drive_c/Program Files/Qelo Audio/QeloDemoSynth/QeloDemoSynth.dat"

log_has() { grep -q -- "$1" "$log" 2>/dev/null; }
# The registry as another Wine process reads it, through the same server as the program.
reg_query() { "$wine" reg query "$@" 2>/dev/null | tr -d '\r'; }
credential_stored() { reg_query 'HKCU\Software\Wine\Credential Manager' /s | grep -q 'QeloAudio/LicenseManager/refresh'; }
credential_gone() { ! credential_stored; }
synth_version() { reg_query "$uninstall_key" /v DisplayVersion /reg:64 | awk '/DisplayVersion/ {print $3}'; }
# Copies of the program in this prefix (other runs on the machine have prefixes of their own).
program_count() {
    local pid n=0
    for pid in $(pgrep -f 'QeloLicenseManager\.exe'); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && n=$((n + 1))
    done
    echo "$n"
}
program_ended() { [[ $(program_count) == 0 ]]; }
# Top of the window manager's stacking order.
x_topmost_is() { [[ $(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*, //; s/.*# //') == $(printf '0x%x' "$1") ]]; }
# The box's text as a reader sees it (OCR of its screenshot, light text on the dark ground).
box_says() {
    local box=$1 text=$2 shot=$3
    x_shot "$box" "$shot" 2>/dev/null || return 1
    convert "$shot" -negate -colorspace gray -resize 200% "$X_WORK/ocr.png" || return 1
    tesseract "$X_WORK/ocr.png" - 2>/dev/null | tr -s '\n ' '  ' | grep -qF -- "$text"
}
# The same for an area (x y w h) of the main window.
window_says() {
    local x=$1 y=$2 w=$3 h=$4 text=$5
    x_import "$wid" "$X_WORK/area.png" 2>/dev/null || return 1
    convert "$X_WORK/area.png" -crop "${w}x${h}+${x}+${y}" +repage -negate -colorspace gray -resize 200% "$X_WORK/ocr.png" || return 1
    tesseract "$X_WORK/ocr.png" - 2>/dev/null | tr -s '\n ' '  ' | grep -qF -- "$text"
}
box_gone() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
# A message box of the program: a window of its own, titled by the product.
answer_box() {
    local title=$1 text=$2 shot=$3 box re
    re=$(printf '%s' "$title" | sed 's/[][\.*^$?+(){}|]/\\&/g')
    box=$(x_wait_window "$re") || fail "no message box \"$title\""
    x_wait_until 15 box_says "$box" "$text" "$shot" || fail "the box \"$title\" does not say \"$text\""
    xdotool windowactivate --sync "$box" key Return
    x_wait_until 10 box_gone "$re" || fail "the box \"$title\" did not close"
}

# Layout of the window (1100 x 720 client area): the login card, the header, the first two cards.
email_at=(550 301) password_at=(550 363) remember_at=(380 400)
logout_at=(1039 38) refresh_at=(930 38)
synth_main=(1006 225) synth_update=(1006 266) verb_main=(1006 343) synth_card=(160 205 740 50)

# A demo installer waits while this file exists (it marks its start in "hold.running").
hold=$X_WORK/hold
export QLM_DEMO_HOLD_FILE="Z:${hold//\//\\}"

step "start QeloLicenseManager.exe"
QELO_API_BASE=$QLM_DEMO_BASE "$wine" "$program" >"$X_WORK/program.out" 2>&1 &
X_PIDS+=("$!")
wid=$(x_wait_window "QELO License Manager") || fail "no window"
x_wait_until 20 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "the login card is not drawn"
x_shot "$wid" "$out/wine-1-login.png"

step "sign in with Remember me (typing shows: the window repaints)"
x_click "$wid" "${email_at[@]}"
xdotool type --delay 15 "demo@qelo.example"
# The typed text is light on the field's dark ground; without repaints the field stays empty.
x_wait_until 10 x_has_colour "$wid" 372 288 200 24 '#f2f4f8' || fail "the typed address is not painted"
x_click "$wid" "${password_at[@]}"
xdotool type --delay 15 "qelo-demo-2026"
x_click "$wid" "${remember_at[@]}"
x_click "$wid" "${password_at[@]}"
xdotool key Return
x_wait_until 20 log_has "synchronised" || fail "no catalogue after signing in"
x_wait_until 10 x_has_colour "$wid" 0 0 1100 4 '#1b3055' || fail "no header after signing in"
grep -q '"remember_me": true' "$appdata/settings.json" || fail "Remember me was not ticked"
x_wait_until 10 credential_stored || fail "no refresh token in the Credential Manager"
x_wait_until 15 window_says "${synth_card[@]}" "Not installed" || fail "the synth's card is not shown"
x_shot "$wid" "$out/wine-2-signed-in.png"

step "install QELO Demo Synth 1.0.0 from its card"
x_click "$wid" "${synth_main[@]}"
x_wait_until 120 log_has "done: QELO Demo Synth 1.0.0" || fail "the install did not finish"
answer_box "QELO Demo Synth" "Installation complete." "$out/wine-3-installed-box.png"
[[ $(synth_version) == 1.0.0 ]] || fail "no uninstall key with 1.0.0"
[[ -f $vst3 && -f $data ]] || fail "the marker files are missing"
x_wait_until 15 window_says "${synth_card[@]}" "Installed version: 1.0.0" || fail "the card does not show 1.0.0 installed"
x_shot "$wid" "$out/wine-4-installed.png"

step "update to 1.1.0 after the server publishes it"
curl -sf -X POST "$control/publish" -H 'Content-Type: application/json' -d '{"product_id":"qelo-demo-synth","version":"1.1.0"}' >/dev/null || fail "publish failed"
x_click "$wid" "${refresh_at[@]}"
x_wait_until 15 window_says "${synth_card[@]}" "Latest version: 1.1.0" || fail "the card does not offer 1.1.0"
x_shot "$wid" "$out/wine-5-update-offered.png"
x_click "$wid" "${synth_update[@]}"
x_wait_until 120 log_has "done: QELO Demo Synth 1.1.0" || fail "the update did not finish"
answer_box "QELO Demo Synth" "version 1.1.0" "$out/wine-6-updated-box.png"
[[ $(synth_version) == 1.1.0 ]] || fail "the uninstall key does not say 1.1.0"
x_wait_until 15 window_says "${synth_card[@]}" "Installed version: 1.1.0" || fail "the card does not show 1.1.0 installed"

step "uninstall it"
x_click "$wid" "${synth_main[@]}"
answer_box "Uninstall QELO Demo Synth?" "This removes the installed plug-in files" "$out/wine-7-uninstall-confirm.png"
x_wait_until 120 log_has "done: QELO Demo Synth$" || fail "the uninstall did not finish"
answer_box "QELO Demo Synth" "has been uninstalled" "$out/wine-8-uninstalled-box.png"
[[ -z $(synth_version) ]] || fail "the uninstall key is still there"
[[ ! -e $vst3 && ! -e $data ]] || fail "marker files are left"
x_wait_until 15 window_says "${synth_card[@]}" "Not installed" || fail "the card does not show it uninstalled"

step "a tampered installer is refused"
x_click "$wid" "${verb_main[@]}"
x_wait_until 60 log_has "signature: " || fail "the tampered installer was not refused by its signature"
answer_box "QELO Demo Verb" "Installer verification failed." "$out/wine-9-tampered-refused.png"
if reg_query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\QeloDemoVerb_is1' /reg:64 | grep -q DisplayVersion; then
    fail "the tampered installer ran"
fi

step "a second start leaves one process and raises the running window"
# The cover is a Windows program as well: on Windows every window ours can lie under is one, and
# Wine keeps the order of its own windows only (a window of another X client is not in it).
"$wine" notepad >/dev/null 2>&1 &
X_PIDS+=("$!")
cover=$(x_wait_window "Untitled - Notepad") || fail "the cover window did not open"
xdotool windowsize "$cover" 1280 800 windowmove "$cover" 0 0
x_wait_until 10 x_active_window_is "$cover" || fail "the cover window does not have the focus"
x_wait_until 10 x_topmost_is "$cover" || fail "the cover window is not on top: $(xprop -root _NET_CLIENT_LIST_STACKING)"
timeout 60 "$wine" "$program" >"$X_WORK/second.out" 2>&1 || fail "the second start did not end by itself"
x_wait_until 10 log_has "another start handed over" || fail "the running copy was not told"
x_wait_until 20 x_topmost_is "$wid" ||
    fail "the running window was not raised (window $(printf '0x%x' "$wid"); $(xprop -root _NET_CLIENT_LIST_STACKING))"
[[ $(program_count) == 1 ]] || fail "not exactly one program process"
x_shot root "$out/wine-10-raised.png"

step "log out: the token leaves the Credential Manager"
xdotool windowactivate --sync "$wid"
x_click "$wid" "${logout_at[@]}"
x_wait_until 15 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "no login view after logging out"
x_wait_until 10 credential_gone ||
    fail "the refresh token is still in the Credential Manager"
x_shot "$wid" "$out/wine-11-logged-out.png"

step "close the window"
xdotool windowactivate --sync "$wid" key alt+F4
x_wait_until 30 program_ended || fail "the program did not end"
[[ $(grep -v '^$' "$log" | tail -n1) == *"log closed" ]] || fail "the log does not end with 'log closed'"

step "start again, sign in, and close the window while an installer runs"
QELO_API_BASE=$QLM_DEMO_BASE "$wine" "$program" >"$X_WORK/program-2.out" 2>&1 &
program_pid=$!
X_PIDS+=("$program_pid")
wid=$(x_wait_window "QELO License Manager") || fail "no window"
x_wait_until 20 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "the login card is not drawn"
# The address is remembered from the first sign-in; it is typed over.
x_click "$wid" "${email_at[@]}"
xdotool key ctrl+a
xdotool type --delay 15 "demo@qelo.example"
x_wait_until 10 x_has_colour "$wid" 372 288 200 24 '#f2f4f8' || fail "the typed address is not painted"
x_click "$wid" "${password_at[@]}"
xdotool type --delay 15 "qelo-demo-2026"
xdotool key Return
x_wait_until 15 window_says "${synth_card[@]}" "Not installed" || fail "the synth's card is not shown"
: >"$hold"
x_click "$wid" "${synth_main[@]}"
x_wait_until 120 test -f "$hold.running" || fail "the held installer did not start"
xdotool windowactivate --sync "$wid" key alt+F4
x_wait_until 10 box_gone "QELO License Manager" || fail "the window stayed while the installer ran"
x_wait_until 10 log_has "quitting: waiting for the operation under way to end" ||
    fail "the program does not say it waits for the installer"
[[ $(program_count) == 1 ]] || fail "the program ended before its installer"
x_shot root "$out/wine-12-closed-while-installing.png"

step "a start meanwhile shows what it waits for; the program opens by itself at the login view once the installer has ended"
QELO_API_BASE=$QLM_DEMO_BASE "$wine" "$program" >"$X_WORK/program-3.out" 2>&1 &
waiting_pid=$!
X_PIDS+=("$waiting_pid")
waiting=$(x_wait_window "QELO License Manager - Waiting") || fail "the start shows nothing while the closed copy waits"
x_wait_until 15 box_says "$waiting" "Installing QELO Demo Synth" "$out/wine-13-start-waits.png" ||
    fail "the waiting window does not name the install"
[[ $(program_count) == 2 ]] || fail "not the closed copy and the waiting start"
rm -f "$hold"
code=0
wait "$program_pid" || code=$?
[[ $code == 0 ]] || fail "the program ended with exit code $code"
log_has "\[install\] ended while quitting: done - Installation complete." || fail "the log does not say how the install ended"
[[ $(synth_version) == 1.1.0 ]] || fail "the installer did not finish its work"
wid=$(x_wait_window "QELO License Manager") || fail "the program did not open by itself"
# Remember me is still ticked from the first sign-in: the address and the tick are kept, and the
# password is asked again.
x_wait_until 20 x_login_view_remembers "$wid" "demo@qelo.example" || fail "no login view as Remember me left it: no $X_LOGIN_MISSING"
x_wait_until 10 box_gone "QELO License Manager - Waiting" || fail "the waiting window stayed"
x_shot root "$out/wine-14-opened-by-itself.png"
xdotool windowactivate --sync "$wid" key alt+F4
code=0
wait "$waiting_pid" || code=$?
[[ $code == 0 ]] || fail "the program that opened by itself ended with exit code $code"
echo "Windows program test passed; screenshots in $out"
