#!/bin/sh
# Runs a command against a private, unlocked Secret Service (gnome-keyring) on the D-Bus
# session of dbus-run-session; the keyring lives in a temporary home removed afterwards.
HOME=$(mktemp -d) || exit 1
XDG_RUNTIME_DIR="$HOME/run"
XDG_DATA_HOME="$HOME/data"
export HOME XDG_RUNTIME_DIR XDG_DATA_HOME
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
"$@"
rc=$?
rm -rf "$HOME"
exit $rc
