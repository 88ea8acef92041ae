#!/usr/bin/env bash
# The demo installers open no window of their own: an install and an uninstall (which deletes
# its own file through a command interpreter) on a private display map no window at all.
#   demo-installer-no-window-test.sh DEMO_INSTALLERS_DIR WINE_PREFIX
set -euo pipefail
installers=$1 prefix=$(realpath -m "$2")
source "$(dirname "$0")/../app/x-session.sh"

[[ -f $installers/QeloDemoSynth-1.0.0.exe ]] || { echo "SKIP: the demo installers are missing"; exit 0; }
x_session_start --no-window-manager
sim_prefix_prepare "$prefix" QeloDemoSynth || { echo "SKIP: Wine is missing"; exit 0; }

# Every window mapped on the display from here on; xev listens once it reports a property
# set on the root window.
stdbuf -oL xev -root -event substructure -event property >"$X_WORK/xev.out" 2>&1 &
X_PIDS+=("$!")
xev_listens() { xprop -root -f QLM_MARK 8s -set QLM_MARK 1; grep -q '^PropertyNotify' "$X_WORK/xev.out"; }
x_wait_until 10 xev_listens || fail "xev did not start"

step "install and uninstall QELO Demo Synth"
"$SIM_WINE" "$installers/QeloDemoSynth-1.0.0.exe" /VERYSILENT || fail "the install failed"
"$SIM_WINESERVER" -w
[[ $(installed_version QeloDemoSynth) == 1.0.0 ]] || fail "the demo synth did not install"
"$SIM_WINE" "C:\\Program Files\\Qelo Audio\\QeloDemoSynth\\unins000.exe" /UNINSTALL /VERYSILENT || fail "the uninstall failed"
# Waits for the command interpreter that deletes the uninstaller too.
"$SIM_WINESERVER" -w
[[ -z $(installed_version QeloDemoSynth) ]] || fail "the uninstall key is left"
[[ ! -e "$prefix/drive_c/Program Files/Qelo Audio/QeloDemoSynth" ]] || fail "the uninstaller or its folder is left"

if grep -q '^MapNotify' "$X_WORK/xev.out"; then
    grep -A1 '^MapNotify' "$X_WORK/xev.out" >&2
    fail "a window was shown"
fi
echo "demo installer test passed"
