#!/usr/bin/env bash
# The real program served hostile pictures by the demo account: QELO Demo Synth's picture is a
# PNG whose image data is damaged while its chunk lengths and checksums are right (so it is
# stored, and reaches the decoder), QELO Demo Verb's a small PNG that declares 30000 x 30000
# pixels. The program keeps running with the initials on those two cards and the picture on
# the third, also at the next start, when the damaged file is in the picture cache.
#   program-pictures-test.sh PROGRAM DEMO_SERVER ARTEFACT_DIR
set -euo pipefail
program=$1 demo=$2 out=$3
source "$(dirname "$0")/x-session.sh"

mkdir -p "$out"
rm -f "$out"/pictures-*.png
x_session_start

# A real PNG (the program's logo) with bytes in the middle of its first image-data chunk
# changed, and that chunk's checksum made right again (gzip's trailer holds the same CRC-32).
damaged=$X_WORK/damaged.png
cp "$(dirname "$0")/../../resources/logo-reversed.png" "$damaged"
idat=$(grep -obUa IDAT "$damaged" | head -n1 | cut -d: -f1)
length=$(od -An -tu1 -j $((idat - 4)) -N4 "$damaged" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
printf 'QLM!QLM!' | dd of="$damaged" bs=1 seek=$((idat + 4 + length / 2)) conv=notrunc status=none
crc=$(tail -c +$((idat + 1)) "$damaged" | head -c $((length + 4)) | gzip -c | tail -c 8 | head -c 4 |
    od -An -tx1 | awk '{printf "\\x%s\\x%s\\x%s\\x%s", $4, $3, $2, $1}')
printf "$crc" | dd of="$damaged" bs=1 seek=$((idat + 4 + length)) conv=notrunc status=none
# The signature, a header declaring 30000 x 30000 (8-bit RGB) and 600 bytes of image data.
{
    printf '\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x75\x30\x00\x00\x75\x30\x08\x02\x00\x00\x00'
    printf '\x00\x00\x00\x00\x00\x00\x02\x58IDAT'
    head -c 600 /dev/zero
} >"$X_WORK/huge.png"

qlm_demo_start "$demo" --picture "qelo-demo-synth=$damaged" --picture "qelo-demo-verb=$X_WORK/huge.png"
export QELO_API_BASE=$QLM_DEMO_BASE

# Window 1100 x 720: the products list starts at y 196, one card of 118 per product in the demo
# account's order (synth, verb, drums); a card's picture box is x 42 to 136, 16 to 102 below its top.
picture_box() { echo 46 $((196 + 118 * $1 + 20)) 86 78; }
initials_on() { x_has_colour "$wid" $(picture_box "$1") '#e8a34a'; }
drums_picture_shown() { x_has_colour "$wid" $(picture_box 2) '#be6e28'; }
alive() { kill -0 "$program_pid" 2>/dev/null; }

# Pictures decode one after another in the cards' order, so once the last card's picture shows,
# the damaged one above it has been through the decoder.
check_cards() {
    x_wait_until 20 drums_picture_shown || fail "the drums card shows no picture"
    alive || fail "the program ended: $(tail -n 5 "$X_WORK/program.out")"
    initials_on 0 || fail "no initials on the card with the damaged picture"
    initials_on 1 || fail "no initials on the card with the huge picture"
    x_shot "$wid" "$out/$1"
    alive || fail "the program ended"
}

step "sign in: the damaged and the huge picture show initials, the program runs on"
x_start_signed_in "$program"
x_wait_until 15 grep -q "synchronised 3 product(s)" "$X_HOME_LOG" || fail "no catalogue refresh"
# The pictures follow the list.
x_wait_until 15 grep -q "picture of qelo-demo-verb not stored: it declares 30000 x 30000 pixels" "$X_HOME_LOG" ||
    fail "no log line naming the product with the huge picture"
x_wait_until 15 test -s "$HOME/.config/Qelo Audio/License Manager/cache/images/qelo-demo-synth.png" ||
    fail "the damaged picture is not in the cache (the test would prove nothing)"
check_cards pictures-1-signed-in.png

step "the next start, with the damaged picture in the cache"
xdotool windowactivate --sync "$wid" key alt+F4
x_wait_until 20 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end"
x_start_signed_in "$program"
check_cards pictures-2-next-start.png

echo "program pictures test passed; screenshots in $out"
