#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds the program and starts it against the demo
# account (a local fake of the account API with signed demo installers). Arguments go to the
# demo server (--manager-update announces a newer release of the manager).
# With a display the window opens there. Without one the program runs on a private Xvfb, signs
# in by X input, and screenshots of the login view and the signed-in view are written to
# build/screenshots. Ctrl-C (or closing the window) stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

qlm_install_packages
qlm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
source tests/app/x-session.sh

# The demo account on its usual port, or on a free one when that is taken.
qlm_demo_start build/tools/fakeapi/qlm_fakeapi_demo --port "${QLM_DEMO_PORT:-8765}" --control "$@" \
    || qlm_demo_start build/tools/fakeapi/qlm_fakeapi_demo --control "$@"
export QELO_API_BASE=$QLM_DEMO_BASE
echo "Demo account API: $QELO_API_BASE"

# The simulated Windows host runs the installers in a Wine prefix of its own. It is made here,
# before the window opens, so that the first install is like every other (creating it takes a
# while, and on a display Wine shows a notice of its own meanwhile).
prepare_simulated_host() {
    local prefix=${QELO_WINE_PREFIX:-$HOME/.config/Qelo Audio/License Manager/wine}
    local wine=/usr/lib/wine/wine64
    [[ -x $wine && ! -f $prefix/.qlm-prefix-ready ]] || return 0
    echo "Preparing the simulated Windows host (once): a Wine prefix in $prefix"
    mkdir -p "$prefix"
    env -u DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        "$wine" wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" "$(dirname "$wine")/wineserver" -w
    # The program makes the prefix itself when this marker is missing.
    [[ -f $prefix/system.reg ]] && touch "$prefix/.qlm-prefix-ready"
}
echo "Sign in with:     demo@qelo.example / qelo-demo-2026"

if [[ -n "${DISPLAY:-}" ]]; then
    prepare_simulated_host
    echo "Starting QELO License Manager (close its window or press Ctrl-C to stop)."
    build/QeloLicenseManager &
    X_PIDS+=("$!")
    wait "$!" || true
    exit 0
fi

shots=$PWD/build/screenshots
mkdir -p "$shots"
x_session_start
echo "No display: running on a private Xvfb ($DISPLAY); screenshots go to $shots"
build/QeloLicenseManager >"$X_WORK/program.out" 2>&1 &
X_PIDS+=("$!")
wid=$(x_wait_window "QELO License Manager") || { echo "the window did not open" >&2; exit 1; }
x_wait_until 10 x_has_colour "$wid" 330 100 440 520 '#17284a'
x_shot "$wid" "$shots/login.png"
echo "  $shots/login.png"

# Sign in as a user would: e-mail, password, Return.
x_sign_in_demo "$wid"
x_wait_until 20 grep -q "synchronised" "$X_HOME_LOG" || { echo "signing in did not complete" >&2; exit 1; }
sleep 1
x_shot "$wid" "$shots/signed-in.png"
echo "  $shots/signed-in.png"
echo "Done; everything started here is stopped."
