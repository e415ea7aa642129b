# Shared by the desktop tests: a private X server with jwm (window manager, task bar and notification area), copies
# of corvessa in folders of their own, polling helpers, and cleanup of everything started, also on failure.
# Sourced by a test script that was given the path of the built corvessa as its first argument.

set -uo pipefail

CORVESSA=${1:?path of the corvessa executable}

# As root the test moves into a network namespace of its own, where the X server's abstract socket is private: X
# clients of other tests on the machine never reach it.
if [ -z "${CORVESSA_TEST_ISOLATED:-}" ] && unshare -n true 2>/dev/null; then
    CORVESSA_TEST_ISOLATED=1 exec unshare -n bash "$0" "$@"
fi

WORK=$(mktemp -d)
STARTED=()
FAILURES=0
XVFB_PID=
JWM_PID=

cleanup() {
    local pid
    # Only processes that are still this shell's children: the number of one that ended long ago may belong to
    # another program by now.
    for pid in "${STARTED[@]}" $JWM_PID $XVFB_PID; do
        alive "$pid" && kill -KILL "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

note() { echo "[$(date +%T.%N | cut -c1-12)] $*"; }

check() { # check DESCRIPTION COMMAND...: counts a failure when the command fails
    local what=$1
    shift
    if "$@"; then
        note "ok: $what"
    else
        note "FAILED: $what"
        FAILURES=$((FAILURES + 1))
    fi
}

finish() {
    if [ "$FAILURES" -ne 0 ]; then
        note "$FAILURES check(s) failed"
        exit 1
    fi
    note "all checks passed"
    exit 0
}

wait_until() { # wait_until SECONDS COMMAND...: polls the command until it succeeds; fails after the time
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

start_desktop() {
    exec 3>"$WORK/display"
    # Only the abstract socket: a file socket in /tmp/.X11-unix would let X clients of other tests whose own server
    # has gone connect to this one.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -nolisten unix >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    exec 3>&-
    wait_until 10 grep -q . "$WORK/display" || { note "Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
    export DISPLAY=:$(cat "$WORK/display")
    cat >"$WORK/jwmrc" <<'EOF'
<?xml version="1.0"?>
<JWM>
  <Tray x="0" y="-1" height="32" autohide="off">
    <TaskList/>
    <Dock/>
    <Clock/>
  </Tray>
  <Key mask="A" key="F4">close</Key>
</JWM>
EOF
    # jwm is up once it manages the screen and its notification area exists: it announces itself as the window
    # manager before that area exists, and a program started in between finds no tray. Under load jwm has been seen
    # to give up at once with "could not open display"; it is started again then.
    local attempt
    for attempt in 1 2 3; do
        jwm -f "$WORK/jwmrc" >>"$WORK/jwm.log" 2>&1 &
        JWM_PID=$!
        wait_until 10 jwm_settled
        jwm_up && break
        note "jwm is not up (attempt $attempt): $(tail -n 1 "$WORK/jwm.log")"
        kill -KILL "$JWM_PID" 2>/dev/null
        wait "$JWM_PID" 2>/dev/null
    done
    jwm_up || { note "jwm did not start"; cat "$WORK/jwm.log"; exit 1; }
    mkdir -m 700 "$WORK/runtime"
    export XDG_RUNTIME_DIR=$WORK/runtime
    unset QT_QPA_PLATFORM
    note "desktop on $DISPLAY"
}

new_folder() { # new_folder NAME: an empty folder holding a copy of corvessa (a first start there); prints the program
    mkdir -p "$WORK/$1"
    cp "$CORVESSA" "$WORK/$1/corvessa"
    echo "$WORK/$1/corvessa"
}

LAST_PID=
start() { # start PROGRAM: starts it in its folder; its pid is in LAST_PID
    (cd "$(dirname "$1")" && exec "$1") >>"$WORK/corvessa.log" 2>&1 &
    LAST_PID=$!
    STARTED+=("$LAST_PID")
}

# A process this shell started is alive while ps shows it as this shell's child in a state other than zombie. One
# look decides: with "kill -0" first, a zombie that the shell reaps between the two commands would look alive again;
# and once reaped, its number may go to any other program on the machine.
alive() {
    local state parent
    read -r state parent < <(ps -o stat=,ppid= -p "$1" 2>/dev/null)
    [ -n "${state:-}" ] && [ "${state:0:1}" != Z ] && [ "$parent" = "$$" ]
}
ended() { ! alive "$1"; }

# xprop succeeds even when the root window lacks the property; only its value shows a window manager.
has_wm() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
jwm_up() { alive "$JWM_PID" && has_wm && has_dock; }
jwm_settled() { jwm_up || ! alive "$JWM_PID"; }

has_dock() { # the notification area of jwm: the window that carries the system tray orientation
    local w
    for w in $(xwininfo -root -tree 2>/dev/null | awk '$1 ~ /^0x/ {print $1}'); do
        xprop -id "$w" _NET_SYSTEM_TRAY_ORIENTATION 2>/dev/null | grep -q '= ' && return 0
    done
    return 1
}

main_windows() { # main_windows PID: the mapped main windows of that process
    xdotool search --all --pid "$1" --onlyvisible --name '^MS SQL Server Corvessa$' 2>/dev/null
}
has_main_window() { [ -n "$(main_windows "$1")" ]; }
lacks_main_window() { [ -z "$(main_windows "$1")" ]; }

all_main_windows() { # every mapped main window on the display
    xdotool search --all --onlyvisible --name '^MS SQL Server Corvessa$' 2>/dev/null
}

tray_icon() { # tray_icon PID: the icon of that process docked in the notification area at the bottom of the screen
    local w
    for w in $(xdotool search --all --pid "$1" --onlyvisible --classname '^corvessa$' 2>/dev/null); do
        xwininfo -id "$w" 2>/dev/null | awk '/Absolute upper-left Y:/ {y = $4} /Width:/ {w = $2}
            END {exit !(w <= 64 && y >= 700)}' && echo "$w"
    done
}
has_tray_icon() { [ -n "$(tray_icon "$1")" ]; }
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }

# The windows of the program besides its main window, and its tray menu.
# other_windows PID yes|no: mapped windows of the process besides the main window and the tray icon, override-redirect
# (the popup menu) or managed by the window manager (message boxes).
other_windows() {
    local w main icon
    main=$(main_windows "$1")
    icon=$(tray_icon "$1")
    for w in $(xdotool search --all --pid "$1" --onlyvisible --classname '^corvessa$' 2>/dev/null); do
        [ "$w" != "$main" ] && [ "$w" != "$icon" ] &&
            xwininfo -id "$w" 2>/dev/null | grep -q "Override Redirect State: $2" && echo "$w"
    done
}
has_menu() { [ -n "$(other_windows "$1" yes)" ]; }
lacks_menu() { [ -z "$(other_windows "$1" yes)" ]; }
has_box() { [ -n "$(other_windows "$1" no)" ]; }
lacks_box() { [ -z "$(other_windows "$1" no)" ]; }
no_tray_icons() { [ -z "$(xdotool search --onlyvisible --classname '^corvessa$' 2>/dev/null)" ]; }

double_click_icon() { xdotool mousemove --window "$(tray_icon "$1")" 10 10 click --repeat 2 --delay 100 1; }

MENU_ITEMS=4
open_menu() { # open_menu PID: opens the tray menu with the right button
    xdotool mousemove --window "$(tray_icon "$1")" 10 10 click 3
    wait_until 10 has_menu "$1"
}
choose_from_menu() { # choose_from_menu PID ITEM: opens the tray menu and clicks item 1 to MENU_ITEMS
    open_menu "$1" || return 1
    local menu x y
    menu=$(other_windows "$1" yes | head -1)
    read -r x y < <(xwininfo -id "$menu" | awk -v item="$2" -v items="$MENU_ITEMS" '/Absolute upper-left X:/ {x = $4}
        /Absolute upper-left Y:/ {y = $4} /Width:/ {w = $2} /Height:/ {h = $2}
        END {print int(x + w / 2), int(y + h * (2 * item - 1) / (2 * items))}')
    xdotool mousemove "$x" "$y" sleep 0.1 click 1
    wait_until 10 lacks_menu "$1"
}

close_with_keys() { # Alt+F4 is the window manager's close: the program gets the close request
    xdotool windowactivate --sync "$1" >/dev/null 2>&1
    xdotool key alt+F4
}

dismiss_box() { # dismiss_box PID: presses Return in the message box of that process
    xdotool windowactivate --sync "$(other_windows "$1" no | head -1)" >/dev/null 2>&1
    xdotool key Return
    wait_until 10 lacks_box "$1"
}
