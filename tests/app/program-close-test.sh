#!/usr/bin/env bash
# The real program closed while it decodes product pictures: every product of the demo account
# has a progressive JPEG of endless scans (1 MiB, whole and within the limits, so it is stored
# and reaches the decoder). Alt+F4 right after the pictures are stored, while the cards' pictures
# are being decoded: the program ends by itself with exit code 0, also at the next start, when
# the pictures come from its cache.
#   program-close-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
source "$(dirname "$0")/x-session.sh"

mkdir -p "$out"
x_session_start

# 4096 x 2040 greyscale, progressive: the tables, one DC scan of zero differences, then the same
# AC scan (end-of-band runs over all 130,560 blocks) over and over, and the end marker.
bytes() { printf '%b' "$(sed 's/../\\x&/g' <<<"$1")"; }
scans=$X_WORK/scans.jpg
{
    bytes ffd8ffdb004300010101010101010101010101010101010101010101010101010101010101010101010101010101
    bytes 01010101010101010101010101010101010101010101010101ffc2000b0807f8100001011100ffc4001400010000
    bytes 0000000000000000000000000000ffc400141001000000000000000000000000000000e0
    bytes ffda0008010100000000
    head -c 16320 /dev/zero
} >"$scans"
bytes ffda0008010100013f007ffeff00fdff00fbe03f >"$X_WORK/scan"
for _ in $(seq 16); do cat "$X_WORK/scan" "$X_WORK/scan" >"$X_WORK/scans2" && mv "$X_WORK/scans2" "$X_WORK/scan"; done
head -c $((50000 * 20)) "$X_WORK/scan" >>"$scans"
bytes ffd9 >>"$scans"

qlm_demo_start "$demo" --picture "qelo-demo-synth=$scans" --picture "qelo-demo-verb=$scans" \
    --picture "qelo-demo-drums=$scans"
export QELO_API_BASE=$QLM_DEMO_BASE

ended() { ! kill -0 "$program_pid" 2>/dev/null; }
images="$HOME/.config/Qelo Audio/License Manager/cache/images"
pictures_stored() {
    local id
    for id in synth verb drums; do [[ -s "$images/qelo-demo-$id.jpg" ]] || return 1; done
}

# Closes the window as soon as the pictures are in (they follow the list, so the list's line says
# nothing of them) and waits for the program to end by itself.
close_while_decoding() {
    x_start_signed_in "$program"
    x_wait_until 15 grep -q "synchronised 3 product(s)" "$X_HOME_LOG" || fail "no catalogue refresh"
    x_wait_until 15 pictures_stored || fail "the pictures are not in the cache (the test would prove nothing)"
    x_shot "$wid" "$out/$1"
    local start=$EPOCHREALTIME
    xdotool windowactivate --sync "$wid" key alt+F4
    # Promptly: a decode that cannot be stopped held the old program for the framework's 10 s and more.
    x_wait_until 3 ended || fail "the program still runs after Alt+F4: $(tail -n 5 "$X_WORK/program.out")"
    local code=0
    wait "$program_pid" || code=$?
    echo "ended $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s after Alt+F4, exit code $code"
    ((code == 0)) || fail "exit code $code: $(tail -n 5 "$X_WORK/program.out")"
}

step "sign in, close while the pictures decode"
close_while_decoding close-1-signed-in.png

step "the next start, the pictures from the cache, closed again"
close_while_decoding close-2-next-start.png

echo "program close test passed; screenshots in $out"
