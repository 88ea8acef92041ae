#!/usr/bin/env bash
# Runs a widget test program on a display: the caller's, else a private Xvfb started for it.
set -euo pipefail
if [[ -n "${DISPLAY:-}" || " $* " == *" --gtest_list_tests "* ]]; then
    exec "$@"
fi
numfile=$(mktemp)
# -noreset: a server that resets as one client leaves drops a connection being made meanwhile.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$numfile" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$numfile"' EXIT
for _ in $(seq 200); do
    [[ -s "$numfile" ]] && break
    kill -0 $xvfb 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.05
done
export DISPLAY=":$(head -n1 "$numfile")"
"$@"
