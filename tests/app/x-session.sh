# Shared by the program test and scripts/run.sh: a private X display, a private home, the demo
# account server, and small helpers to drive and look at a window. Everything started here is
# stopped when the calling script exits.

X_PIDS=()
X_WORK=$(mktemp -d "${TMPDIR:-/tmp}/qlm-x.XXXXXX")

# A process of ours that has ended may have left its number to another one (numbers are
# reused, and the tests start many processes side by side): only a process that is still this
# shell's child is stopped, never another test's Xvfb that took the number over.
x_own_child() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) } # the name in brackets may hold blanks
    [[ $(cut -d' ' -f2 <<<"$stat") == "$$" ]]
}

x_cleanup() {
    local pid
    for ((i = ${#X_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${X_PIDS[i]}
        x_own_child "$pid" && kill "$pid" 2>/dev/null || true
    done
    for pid in "${X_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [[ -n "${X_KEEP_WORK:-}" ]] || rm -rf "$X_WORK"
}
trap x_cleanup EXIT
trap 'exit 130' INT TERM

# A private home, so settings and logs are the session's own, and a private runtime folder, so
# the program's single-instance lock and socket are too.
x_private_home() {
    export HOME=$X_WORK/home XDG_RUNTIME_DIR=$X_WORK/runtime
    mkdir -p "$HOME"
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
    X_HOME_LOG="$HOME/.config/Qelo Audio/License Manager/logs/qlm.log"
}

# Starts Xvfb on a free display with a window manager and exports DISPLAY (keeps the caller's
# with X_USE_DISPLAY=1). Options: --no-mit-shm (a display without shared memory images, like a
# remote one), --no-window-manager.
x_session_start() {
    local xvfb_options=() window_manager=1
    while (($#)); do
        case $1 in
            --no-mit-shm) xvfb_options+=(-extension MIT-SHM) ;;
            --no-window-manager) window_manager= ;;
            *) echo "x_session_start: unknown option $1" >&2; return 1 ;;
        esac
        shift
    done
    x_private_home
    if [[ -n "${X_USE_DISPLAY:-}" && -n "${DISPLAY:-}" ]]; then
        return
    fi
    local numfile=$X_WORK/display
    # -noreset: by default the server resets when its last client leaves, and drops a connection
    # made meanwhile; the readiness probe below leaving as the window manager connects did that
    # (7 of 1000 starts side by side failed with "Failed to open the display", none with it).
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset "${xvfb_options[@]}" 3>"$numfile" >/dev/null 2>&1 &
    X_PIDS+=("$!")
    for _ in $(seq 200); do
        [[ -s "$numfile" ]] && break
        sleep 0.05
    done
    [[ -s "$numfile" ]] || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$(head -n1 "$numfile")"
    [[ -n $window_manager ]] || return 0
    # A window manager, as on a desktop: it raises windows on request and closes them on Alt+F4.
    openbox --sm-disable >"$X_WORK/openbox.out" 2>&1 &
    X_PIDS+=("$!")
    x_wait_until 10 bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || {
        echo "no window manager on $DISPLAY:" >&2
        cat "$X_WORK/openbox.out" >&2
        return 1
    }
}

# Starts the demo account server (on a free port unless --port is given); sets QLM_DEMO_BASE.
qlm_demo_start() {
    local demo=$1; shift
    local pid
    [[ " $* " == *" --port "* ]] || set -- --port 0 "$@"
    # Made here: the server's shell opens it only once it runs, and the address is read at once.
    : >"$X_WORK/demo.out"
    "$demo" --data-dir "$X_WORK/demo-data" "$@" >"$X_WORK/demo.out" 2>&1 &
    pid=$!
    X_PIDS+=("$pid")
    for _ in $(seq 200); do
        QLM_DEMO_BASE=$(sed -n 's/^QELO demo account API at //p' "$X_WORK/demo.out" | head -n1)
        [[ -n "$QLM_DEMO_BASE" ]] && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the demo server did not start:" >&2
    cat "$X_WORK/demo.out" >&2
    return 1
}

# Runs the command until it succeeds or the seconds are up. The sanitizer build on a loaded
# machine is several times slower, so X_WAIT_SCALE (default 3) stretches every wait; a wait
# that succeeds costs no more for it.
x_wait_until() {
    local seconds=$1; shift
    local end=$((SECONDS + seconds * ${X_WAIT_SCALE:-3}))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < end)) || return 1
        sleep 0.1
    done
}

x_wait_window() {
    local wid
    for _ in $(seq 300); do
        wid=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
        [[ -n "$wid" ]] && { echo "$wid"; return 0; }
        sleep 0.1
    done
    return 1
}

x_click() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.2
}

# The window's pixels into a picture file. ImageMagick's import holds the whole X server while
# it reads a window, and under load that can stall every client of the display; xwd takes no
# such hold. A capture that still hangs is ended and taken again.
x_import() {
    local target=(-id "$1")
    [[ $1 == root ]] && target=(-root)
    timeout 10 xwd -silent "${target[@]}" >"$2.xwd" && convert "xwd:$2.xwd" "$2"
    local rc=$?
    rm -f "$2.xwd"
    return $rc
}

x_shot() {
    x_import "$1" "$2" || x_import "$1" "$2" || x_import "$1" "$2"
}

# True when the window's area (x y w h) holds pixels of the colour (within a small tolerance).
x_has_colour() {
    local wid=$1 x=$2 y=$3 w=$4 h=$5 colour=$6 count
    x_import "$wid" "$X_WORK/probe.png" 2>/dev/null || return 1
    count=$(convert "$X_WORK/probe.png" -crop "${w}x${h}+${x}+${y}" +repage -fuzz 6% -fill black +opaque "$colour" \
        -fill white -opaque "$colour" -format '%[fx:round(mean*w*h)]' info:- 2>/dev/null) || return 1
    ((count > 0))
}

# True once the window shows more than a flat fill, i.e. it has painted what it holds.
x_painted() {
    local colours
    x_import "$1" "$X_WORK/painted.png" 2>/dev/null || return 1
    colours=$(convert "$X_WORK/painted.png" -format %k info:- 2>/dev/null) || return 1
    ((colours > 8))
}

x_window_gone() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }

# A message box of the program's has drawn its icon (the theme's warning red, or the teal of a
# question or an information) in its top left corner. Before it has drawn, a picture of its
# window shows what lies beneath it, which may be as colourful as a box.
x_box_drawn() {
    x_has_colour "$1" 0 0 110 120 '#722422' || x_has_colour "$1" 0 0 110 120 '#0c596c'
}

# A window of the program's own titled TITLE (a message box, or with READY x_painted a dialog):
# waits until it is shown and drawn, keeps a picture of the screen when asked, presses KEY in it
# and waits until it has closed. A key pressed before the window is there would reach the main
# window; one pressed before it has drawn may be lost.
#   x_answer_window TITLE KEY [PICTURE] [READY]
x_answer_window() {
    local title=$1 key=$2 shot=${3:-} ready=${4:-x_box_drawn} w
    w=$(x_wait_window "$title") || fail "no window \"$title\""
    x_wait_until 10 "$ready" "$w" || fail "the window \"$title\" is not drawn"
    [[ -z $shot ]] || x_shot root "$shot"
    xdotool windowactivate --sync "$w" key "$key"
    x_wait_until 10 x_window_gone "$title" || fail "the window \"$title\" stayed open"
}

# The window that has the keyboard focus, as the window manager says.
x_active_window_is() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]]; }
x_active_window_is_not() { [[ "$(xdotool getactivewindow 2>/dev/null)" != "$1" ]]; }

step() { echo "--- $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# For the tests that start several copies of the program (PROGRAM in $program; their output
# into $X_WORK/program.out).
windows_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# What a process that should have ended is doing: its threads, the windows, the end of its log.
x_still_running() {
    local task stat
    echo "threads of $1 (name, state, waiting in):"
    for task in /proc/"$1"/task/*; do
        stat=$(cat "$task/stat" 2>/dev/null) || continue
        stat=${stat##*) }
        echo "  $(cat "$task/comm" 2>/dev/null): ${stat%% *} $(cat "$task/wchan" 2>/dev/null)"
    done
    if command -v gdb >/dev/null; then
        timeout 60 gdb -p "$1" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(Thread|#)' | head -n 120
    fi
    echo "windows: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
    echo "active: $(xdotool getactivewindow getwindowname 2>/dev/null); input focus: $(xdotool getwindowfocus -f 2>/dev/null)"
    [[ ! -s $X_WORK/openbox.out ]] || { echo "window manager:"; tail -n 5 "$X_WORK/openbox.out"; }
    [[ -z ${X_HOME_LOG:-} ]] || { echo "log:"; tail -n 15 "$X_HOME_LOG" 2>/dev/null; }
}
# Waits until the process (a child of this shell) ends by itself; fails unless with exit code 0.
expect_exit_0() {
    x_wait_until 20 ended "$1" || fail "$2 did not end: $(tail -n 5 "$X_WORK/program.out")
$(x_still_running "$1")"
    local code=0
    wait "$1" || code=$?
    ((code == 0)) || fail "$2 ended with exit code $code"
}

# Starts a copy as this shell's own child; sets started_pid.
start_copy() {
    "$program" >>"$X_WORK/program.out" 2>&1 &
    started_pid=$!
    X_PIDS+=("$started_pid")
}

# Texts on screen are read with tesseract when it is there (light text on dark, so negated and
# enlarged), compared without white space or case; without it only that the window has drawn is
# checked.
says() { # WINDOW EXPECTED
    if ! command -v tesseract >/dev/null; then
        [[ -n ${X_NO_OCR_SAID:-} ]] || echo "note: no tesseract, the texts on screen are not read"
        X_NO_OCR_SAID=1
        return 0
    fi
    x_import "$1" "$X_WORK/ocr-source.png" || return 1
    convert "$X_WORK/ocr-source.png" -colorspace gray -negate -resize 300% "$X_WORK/ocr.png"
    local seen
    seen=$(tesseract "$X_WORK/ocr.png" - --psm 6 2>/dev/null | tr -d ' \n' | tr '[:upper:]' '[:lower:]')
    local expected=${2// /}
    [[ $seen == *"${expected,,}"* ]]
}

# Starts PROGRAM (its output into $X_WORK/program.out), sets program_pid and wid (its window) and
# signs in to the demo account (with --remember: with "Remember me" ticked).
#   x_start_signed_in PROGRAM [--remember]
x_start_signed_in() {
    "$1" >>"$X_WORK/program.out" 2>&1 &
    program_pid=$!
    X_PIDS+=("$program_pid")
    wid=$(x_wait_window "QELO License Manager") || fail "no window"
    x_sign_in_demo "$wid" "${2:-}"
}

# Signs in to the demo account on the login view by X input and waits for the header. The address
# is typed over one a remembered sign-in left; with --remember "Remember me" is ticked unless it is.
x_sign_in_demo() {
    local wid=$1
    x_wait_until 10 x_has_colour "$wid" 330 100 440 520 '#17284a' || fail "the login card is not drawn"
    x_click "$wid" 550 301
    xdotool key ctrl+a
    xdotool type --delay 15 "demo@qelo.example"
    [[ ${2:-} != --remember ]] || x_has_colour "$wid" 374 394 12 12 '#ffd24d' || x_click "$wid" 380 400
    x_click "$wid" 550 363
    xdotool type --delay 15 "qelo-demo-2026"
    xdotool key Return
    x_wait_until 15 x_has_colour "$wid" 0 0 1100 4 '#1b3055' || fail "no header after signing in"
}

# True when OCR reads the text in the area (x y w h) of the window, compared without blanks or
# case. The theme writes light on dark, so the picture is negated and enlarged first.
x_area_says() {
    local wid=$1 x=$2 y=$3 w=$4 h=$5 text=${6// /} seen
    x_import "$wid" "$X_WORK/says.png" 2>/dev/null || return 1
    convert "$X_WORK/says.png" -crop "${w}x${h}+${x}+${y}" +repage -colorspace gray -negate -resize 300% \
        "$X_WORK/says-ocr.png" 2>/dev/null || return 1
    seen=$(tesseract "$X_WORK/says-ocr.png" - --psm 7 2>/dev/null | tr -d ' \n' | tr '[:upper:]' '[:lower:]')
    [[ $seen == *"${text,,}"* ]]
}

# The login view as a sign-in with "Remember me" leaves it for the next start: the card, the
# address in the e-mail field, the box ticked and the focus in the password field (its outline in
# the theme's yellow). What is not there yet is left in X_LOGIN_MISSING for the failure message.
#   x_login_view_remembers WINDOW ADDRESS
x_login_view_remembers() {
    local wid=$1 address=$2
    X_LOGIN_MISSING="the login card"
    x_has_colour "$wid" 330 100 440 520 '#17284a' || return 1
    X_LOGIN_MISSING="the address $address in the e-mail field"
    x_area_says "$wid" 370 284 360 34 "$address" || return 1
    X_LOGIN_MISSING="the tick of Remember me"
    x_has_colour "$wid" 374 394 12 12 '#ffd24d' || return 1
    X_LOGIN_MISSING="the focus in the password field"
    x_has_colour "$wid" 370 346 360 34 '#ffd24d'
}

# The simulated Windows host's Wine prefix of a test, kept between runs (creating one takes a
# while): finds Wine (sets SIM_WINE and SIM_WINESERVER; false without it), exports the prefix,
# and removes what an earlier run installed by the products' own uninstallers.
#   sim_prefix_prepare PREFIX PRODUCT_ID...
sim_prefix_prepare() {
    local prefix=$1 id; shift
    SIM_WINE=/usr/lib/wine/wine64
    [[ -x $SIM_WINE ]] || SIM_WINE=$(command -v wine64 || command -v wine || true)
    [[ -n $SIM_WINE ]] || return 1
    SIM_WINESERVER=$(dirname "$SIM_WINE")/wineserver
    [[ -x $SIM_WINESERVER ]] || SIM_WINESERVER=$(command -v wineserver)

    export QELO_WINE_PREFIX=$prefix WINEPREFIX=$prefix WINEDEBUG=-all
    SIM_REG=$prefix/system.reg
    [[ -f $SIM_REG ]] || { "$SIM_WINE" wineboot -i >/dev/null 2>&1; "$SIM_WINESERVER" -w; }
    for id in "$@"; do
        if [[ -f "$prefix/drive_c/Program Files/Qelo Audio/$id/unins000.exe" ]]; then
            "$SIM_WINE" "C:\\Program Files\\Qelo Audio\\$id\\unins000.exe" /UNINSTALL /VERYSILENT >/dev/null 2>&1 || true
        fi
    done
    "$SIM_WINESERVER" -w
    for id in "$@"; do
        [[ -z $(installed_version "$id") ]] || fail "the prefix still holds an earlier run's $id"
    done
}

# The installed version in the prefix's registry, as Wine writes the key:
# [Software\\...\\Uninstall\\<id>_is1] with "DisplayVersion"="<v>".
installed_version() {
    awk -v key="Uninstall\\\\\\\\$1_is1]" 'index($0, key) { inside = 1; next } /^\[/ { inside = 0 }
        inside && /^"DisplayVersion"=/ { gsub(/"/, "", $0); sub(/^DisplayVersion=/, "", $0); print }' "$SIM_REG"
}
