#!/usr/bin/env bash
# The real program on the products page against the demo account, driven by X input, with the
# signed demo installers run under Wine: install from a card, update from the card once a newer
# version is published, Install All over two ticked products, uninstall with its confirmation, and
# closing the window while an installer runs.
#   program-products-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR DEMO_INSTALLERS_DIR WINE_PREFIX
set -euo pipefail
program=$1 demo=$2 out=$3 installers=$4 prefix=$(realpath -m "$5")
source "$(dirname "$0")/x-session.sh"

[[ -f $installers/QeloDemoSynth-1.1.0.exe ]] || { echo "SKIP: the demo installers are missing"; exit 0; }

mkdir -p "$out"
rm -f "$out"/products-*.png
x_session_start

# A prefix of this test's own, so that it never meets the other tests' installs.
sim_prefix_prepare "$prefix" QeloDemoSynth QeloDemoVerb QeloDemoDrums || { echo "SKIP: Wine is missing"; exit 0; }

qlm_demo_start "$demo" --control
export QELO_API_BASE=$QLM_DEMO_BASE

# Window 1100 x 720. The products page's list starts at y 196, one card of 118 per product in
# the demo account's order; inside a card: the tick box, the main button (Install / Uninstall),
# the Update button under it, and the status label left of them.
synth=0 verb=1 drums=2
card_y() { echo $((196 + 118 * $1)); }
tick_at() { echo 43 $(($(card_y "$1") + 59)); }
main_button_at() { echo 1007 $(($(card_y "$1") + 29)); }
update_button_at() { echo 1007 $(($(card_y "$1") + 69)); }
update_button_box() { echo 942 $(($(card_y "$1") + 54)) 130 30; }
status_box() { echo 796 $(($(card_y "$1") + 76)) 130 20; }
install_all_at=(1019 174)
refresh_at=(931 38)

# Texts on screen are read with tesseract when it is there (white text on dark, so negated and
# enlarged), compared without white space; without it only the colours are checked.
command -v tesseract >/dev/null || echo "note: no tesseract, the texts on screen are not read"
text_in() { # IMAGE CROP(wxh+x+y or empty) EXPECTED
    command -v tesseract >/dev/null || return 0
    convert "$1" ${2:+-crop "$2" +repage} -colorspace gray -negate -resize 300% "$X_WORK/ocr.png"
    local seen
    seen=$(tesseract "$X_WORK/ocr.png" - --psm 6 2>/dev/null | tr -d ' \n')
    [[ $seen == *"${3// /}"* ]] || { echo "read '$seen', expected '$3'" >&2; return 1; }
}
shows_text() { # WINDOW CROP EXPECTED PICTURE
    x_import "$1" "$4" && text_in "$4" "$2" "$3"
}
# Gives the window a moment to paint, then says what it read.
wait_text() { x_wait_until 5 shows_text "$@" || shows_text "$@"; }
# The card's version line, e.g. "Installed version: 1.1.0     Latest version: 1.1.0".
version_line_says() { wait_text "$wid" "760x20+166+$(($(card_y "$1") + 36))" "$2" "$X_WORK/page.png"; }
installed_on_screen() { x_has_colour "$wid" $(status_box "$1") '#77dd77'; }
not_installed_on_screen() { x_has_colour "$wid" $(status_box "$1") '#aab4c8' && ! installed_on_screen "$1"; }
update_shown() { x_has_colour "$wid" $(update_button_box "$1") '#8a4a1f'; }
no_update_shown() { ! update_shown "$1"; }

# A picture of the page with the pointer parked on empty ground, so no button shows its hover.
page_shot() {
    xdotool mousemove --window "$wid" 550 640
    sleep 0.3
    x_shot "$wid" "$1"
}

# A message box is a window of its own named by its title: keep a picture, answer with Return
# (its first button) and wait for it to close.
answer_box() {
    local title=$1 shot=$2 text=${3:-} box
    box=$(x_wait_window "$title") || fail "no box '$title'"
    x_wait_until 10 x_box_drawn "$box" || fail "the box '$title' is not drawn"
    x_shot "$box" "$out/$shot"
    # Left of the text is the icon.
    [[ -z $text ]] || wait_text "$box" "+75+0" "$text" "$out/$shot" || fail "the box '$title' does not say '$text'"
    xdotool windowactivate --sync "$box" key Return
    x_wait_until 10 bash -c "! xdotool search --onlyvisible --name '^$title\$'" || fail "the box '$title' stayed open"
}

step "start the program and sign in: three products, none installed"
# A demo installer waits while this file exists (it marks its start in "hold.running").
hold=$X_WORK/hold
QLM_DEMO_HOLD_FILE="Z:${hold//\//\\}" "$program" >"$X_WORK/program.out" 2>&1 &
program_pid=$!
X_PIDS+=("$program_pid")
wid=$(x_wait_window "QELO License Manager") || fail "no window"
x_sign_in_demo "$wid"
x_wait_until 15 grep -q "synchronised 3 product" "$X_HOME_LOG" || fail "no catalogue refresh"
for card in $synth $verb $drums; do
    x_wait_until 10 not_installed_on_screen "$card" || fail "card $card does not say Not installed"
done
# The pictures follow the list.
x_wait_until 15 test -s "$HOME/.config/Qelo Audio/License Manager/cache/images/qelo-demo-drums.png" ||
    fail "the pictures are not in the cache"
page_shot "$out/products-1-signed-in.png"

step "install QELO Demo Synth from its card"
x_click "$wid" $(main_button_at $synth)
x_wait_until 90 grep -q "done: QELO Demo Synth 1.0.0" "$X_HOME_LOG" || fail "the install did not finish"
answer_box "QELO Demo Synth" products-2-installed-box.png "QELO Demo Synth is installed (version 1.0.0)."
x_wait_until 15 installed_on_screen $synth || fail "the card does not say Installed"
version_line_says $synth "Installed version: 1.0.0" || fail "the card does not show 1.0.0 installed"
[[ $(installed_version QeloDemoSynth) == 1.0.0 ]] || fail "the prefix does not hold 1.0.0"
page_shot "$out/products-3-installed.png"

step "1.1.0 is published; after a refresh the card offers the update"
curl -sf -X POST "${QLM_DEMO_BASE%/api/v2}/__control/publish" -H 'Content-Type: application/json' \
    -d '{"product_id":"qelo-demo-synth","version":"1.1.0"}' >/dev/null || fail "could not publish 1.1.0"
x_click "$wid" "${refresh_at[@]}"
x_wait_until 15 update_shown $synth || fail "no Update button after the refresh"
version_line_says $synth "Installed version: 1.0.0 Latest version: 1.1.0" || fail "the card does not show 1.1.0 as the latest"
page_shot "$out/products-4-update-offered.png"

step "update from the card"
x_click "$wid" $(update_button_at $synth)
x_wait_until 90 grep -q "done: QELO Demo Synth 1.1.0" "$X_HOME_LOG" || fail "the update did not finish"
answer_box "QELO Demo Synth" products-5-updated-box.png "QELO Demo Synth is now version 1.1.0."
x_wait_until 15 no_update_shown $synth || fail "the Update button is still shown"
installed_on_screen $synth || fail "the card no longer says Installed"
version_line_says $synth "Installed version: 1.1.0" || fail "the card does not show 1.1.0 installed"
[[ $(installed_version QeloDemoSynth) == 1.1.0 ]] || fail "the prefix does not hold 1.1.0"

step "tick the verb and the drums and run Install All"
x_click "$wid" $(tick_at $verb)
x_click "$wid" $(tick_at $drums)
page_shot "$out/products-6-ticked.png"
wait_text "$wid" "300x40+42+153" "2 of 3 selected" "$X_WORK/page.png" || fail "the selection bar does not count two of three"
x_click "$wid" "${install_all_at[@]}"
x_wait_until 120 grep -q "done: QELO Demo Drums 0.9.0" "$X_HOME_LOG" || fail "Install All did not finish"
grep -q "done: QELO Demo Verb 2.0.0" "$X_HOME_LOG" || fail "Install All left out the verb"
answer_box "Install All" products-7-install-all-summary.png "2 of 2 products installed: QELO Demo Verb, QELO Demo Drums"
for card in $synth $verb $drums; do
    x_wait_until 15 installed_on_screen "$card" || fail "card $card does not say Installed"
done
[[ $(installed_version QeloDemoVerb) == 2.0.0 && $(installed_version QeloDemoDrums) == 0.9.0 ]] \
    || fail "the prefix does not hold the verb and the drums"
page_shot "$out/products-8-all-installed.png"

step "uninstall QELO Demo Synth after its confirmation"
x_click "$wid" $(main_button_at $synth)
answer_box "Uninstall QELO Demo Synth\\?" products-9-uninstall-confirmation.png
x_wait_until 60 grep -q "\[uninstall\] done: QELO Demo Synth" "$X_HOME_LOG" || fail "the uninstall did not finish"
answer_box "QELO Demo Synth" products-10-uninstalled-box.png "QELO Demo Synth has been uninstalled."
x_wait_until 15 not_installed_on_screen $synth || fail "the card does not say Not installed"
version_line_says $synth "Not installed Latest version: 1.1.0" || fail "the card's version line still shows a version"
[[ -z $(installed_version QeloDemoSynth) ]] || fail "the prefix still holds the synth"
page_shot "$out/products-11-uninstalled.png"

step "close the window while an installer runs: it goes at once, the program ends with the installer"
: >"$hold"
x_click "$wid" $(main_button_at $synth)
x_wait_until 90 test -f "$hold.running" || fail "the held installer did not start"
xdotool windowactivate --sync "$wid" key alt+F4
x_wait_until 10 x_window_gone "QELO License Manager" || fail "the window stayed while the installer ran"
x_wait_until 10 grep -q "quitting: waiting for the operation under way to end" "$X_HOME_LOG" ||
    fail "the program does not say it waits for the installer"
kill -0 "$program_pid" 2>/dev/null || fail "the program ended before its installer"
rm -f "$hold"
code=0
wait "$program_pid" || code=$?
[[ $code == 0 ]] || fail "the program ended with exit code $code"
grep -q "\[install\] ended while quitting: done - Installation complete. QELO Demo Synth is installed" "$X_HOME_LOG" ||
    fail "the log does not say how the install ended"
[[ $(installed_version QeloDemoSynth) == 1.1.0 ]] || fail "the prefix does not hold the synth the installer put there"
if grep -q "qelo-demo-2026" "$X_HOME_LOG"; then fail "the password reached the log"; fi
echo "program products test passed; screenshots in $out"
