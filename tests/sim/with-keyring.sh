#!/bin/sh
# Runs a command against a private, unlocked Secret Service (gnome-keyring) on the D-Bus
# session of dbus-run-session.
#   with-keyring.sh COMMAND...             the keyring lives in a temporary home, removed afterwards
#   with-keyring.sh --keep DIR COMMAND...  the keyring lives in DIR and is kept for the next run;
#                                          HOME and the rest of the environment are left alone
# The daemon returns before it has taken its name on the bus; a request made meanwhile makes the
# bus start another daemon of its own, with the user's real home and a locked keyring.
wait_for_secrets() {
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
        i=$((i + 1))
        [ "$i" -lt 200 ] || { echo "with-keyring.sh: the Secret Service did not appear on the bus" >&2; return 1; }
        sleep 0.05
    done
}

if [ "$1" = --keep ]; then
    keep=$(realpath -m "$2") || exit 1
    shift 2
    mkdir -p "$keep"
    chmod 700 "$keep"
    mkdir -p -m 700 "$keep/data" "$keep/run"
    # Only the daemon's own folders: its keyrings and its control socket.
    echo | XDG_DATA_HOME="$keep/data" XDG_RUNTIME_DIR="$keep/run" \
        gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    wait_for_secrets || exit 1
    exec "$@"
fi

HOME=$(mktemp -d) || exit 1
XDG_RUNTIME_DIR="$HOME/run"
XDG_DATA_HOME="$HOME/data"
export HOME XDG_RUNTIME_DIR XDG_DATA_HOME
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
wait_for_secrets || { rm -rf "$HOME"; exit 1; }
"$@"
rc=$?
rm -rf "$HOME"
exit $rc
