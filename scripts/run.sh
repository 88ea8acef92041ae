#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds the program, the demo server and the demo
# installers (nothing else: the test command builds the rest) and starts the program against
# the demo account (a local fake of the account API with signed demo installers).
#   bash scripts/run.sh [--fresh] [DEMO SERVER OPTION...]
# --fresh forgets the demo's state first; any other argument goes to the demo server
# (--manager-update announces a newer release of the manager).
# With a display the window opens there, and the demo's state (what the demo server has
# published, the simulated Windows host's Wine prefix, the private keyring that keeps the refresh
# token of a sign-in with "Remember me") is kept in build/demo between runs; while the program runs
# already, a second run only brings its window to the front. Without one the program runs on a
# private Xvfb with a private home and state, signs in by X input, and screenshots of the login
# view and the signed-in view are written to build/screenshots. Ctrl-C (or closing the window)
# stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

fresh=
server_args=()
for arg in "$@"; do
    if [[ $arg == --fresh ]]; then fresh=1; else server_args+=("$arg"); fi
done

qlm_install_packages
qlm_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -- QeloLicenseManager qlm_fakeapi_demo qlm_demo_installers
source tests/app/x-session.sh

if [[ -n "${DISPLAY:-}" ]]; then
    # The user's copy runs already (this script started it before): its window is used, and
    # nothing is started or printed for a server that this run would not use.
    raise_code=0
    raise_said=$(build/QeloLicenseManager --raise-only 2>&1) || raise_code=$?
    if ((raise_code == 0)); then
        echo "QELO License Manager is already running: its window was brought to the front. Its demo server is the"
        echo "one the run that started it printed; close the window first to start again${fresh:+ with --fresh}."
        exit 0
    fi
    if ((raise_code != 2)); then
        echo "${raise_said##*$'\n'} Nothing was started; try again once it has ended."
        exit 1
    fi
    state=$PWD/build/demo
    [[ -z $fresh ]] || rm -rf "$state"
    echo "Demo state:       $state (bash scripts/run.sh --fresh starts clean)"
else
    state=$X_WORK/demo
    echo "Demo state:       none kept (no display: a private folder, removed at the end)"
fi
mkdir -p "$state/server"
export QELO_WINE_PREFIX=$state/wine

# The demo account on its usual port, or on a free one when that is taken. It keeps what is
# published through its control endpoint, as the prefix keeps what is installed, and, as the real
# service does, the sessions it has issued.
demo_args=(--control --data-dir "$state/server" --state "$state/server/published.txt"
    --sessions "$state/server/sessions.txt" "${server_args[@]}")
qlm_demo_start build/tools/fakeapi/qlm_fakeapi_demo --port "${QLM_DEMO_PORT:-8765}" "${demo_args[@]}" 2>/dev/null \
    || qlm_demo_start build/tools/fakeapi/qlm_fakeapi_demo "${demo_args[@]}"
export QELO_API_BASE=$QLM_DEMO_BASE
echo "Demo account API: $QELO_API_BASE"
echo "Sign in with:     demo@qelo.example / qelo-demo-2026"
echo "Publish QELO Demo Synth 1.1.0 (an update to try): curl -s -X POST ${QELO_API_BASE%/api/v2}/__control/publish -H 'Content-Type: application/json' -d '{\"product_id\":\"qelo-demo-synth\",\"version\":\"1.1.0\"}'"

# The simulated Windows host runs the installers in its Wine prefix. It is made here, before
# the window opens, so that the first install is like every other (creating it takes a while,
# and on a display Wine shows a notice of its own meanwhile).
prepare_simulated_host() {
    local prefix=$QELO_WINE_PREFIX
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

if [[ -n "${DISPLAY:-}" ]]; then
    prepare_simulated_host
    log=$HOME/.config/Qelo\ Audio/License\ Manager/logs/qlm.log
    log_size=$(stat -c %s "$log" 2>/dev/null || echo 0)
    echo "Starting QELO License Manager (close its window or press Ctrl-C to stop)."
    # A Secret Service of its own, as the tests have, so that "Remember me" keeps the refresh token
    # as on Windows; its keyring stays in the demo's state. While the window is closed during an
    # install the program waits for its installer, and says so in its log.
    dbus-run-session -- sh tests/sim/with-keyring.sh --keep "$state/keyring" build/QeloLicenseManager \
        2>"$X_WORK/program.err" &
    program=$!
    X_PIDS+=("$program")
    new_in_log() { tail -c +"$((log_size + 1))" "$log" 2>/dev/null | grep -q "$1"; }
    said=
    while kill -0 "$program" 2>/dev/null; do
        if [[ -z $said ]] && new_in_log "quitting: waiting for the operation under way to end"; then
            echo "The window was closed while an installer runs: QELO License Manager waits for it to finish, then ends, and this script with it."
            said=1
        fi
        sleep 0.5
    done
    wait "$program" || true
    # A start that found the user's copy running says so and ends (the session's bus says it may
    # not raise its file limit, which is of no matter here).
    handed_over=$(grep -m1 "was brought to the front" "$X_WORK/program.err" || true)
    grep -v -e "Failed to set fd limit" -e "was brought to the front" "$X_WORK/program.err" >&2 || true
    if [[ -n $handed_over ]]; then
        echo "$handed_over That window is the one in use; this run's demo server ($QELO_API_BASE) is stopped."
        exit 0
    fi
    # "Update now" ends the program; on Windows the manager's installer opens it again.
    if new_in_log "installer started, quitting so it can replace the executable"; then
        echo "QELO License Manager closed for its update; the demo installer installed it in the simulated host, which does not reopen it: run bash scripts/run.sh${*:+ $*} to start it again."
    fi
    exit 0
fi

shots=$PWD/build/screenshots
mkdir -p "$shots"
x_session_start
echo "No display: running on a private Xvfb ($DISPLAY); screenshots go to $shots"
dbus-run-session -- sh tests/sim/with-keyring.sh --keep "$state/keyring" build/QeloLicenseManager >"$X_WORK/program.out" 2>&1 &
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
