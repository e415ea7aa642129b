#!/usr/bin/env bash
# One instance per user desktop, checked with real processes on a private X server: a second start ends by itself
# without ever mapping its window and brings the running one forward, also out of the tray; simultaneous starts leave
# one instance; a killed instance leaves nothing that stops the next start.

source "$(dirname "$0")/x11_lib.sh"
start_desktop

SECOND_MAPPED=no
# watch_process PID SECONDS [CONDITION...]: polls until the process ends, or the condition holds, or the time is up;
# meanwhile SECOND_MAPPED becomes yes if a main window of the process is ever seen mapped.
watch_process() {
    local pid=$1 deadline=$((SECONDS + $2))
    shift 2
    while alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do
        has_main_window "$pid" && SECOND_MAPPED=yes
        [ $# -gt 0 ] && "$@" && return
        sleep 0.02
    done
}

SECOND_ENDED=
SECOND_STATUS=
# Starts a program expected to be a second instance and watches it until it ends, within 20 s: SECOND_ENDED tells
# whether it did, SECOND_STATUS its exit status, SECOND_MAPPED whether a main window of it was seen.
run_second() {
    start "$1"
    SECOND_MAPPED=no
    watch_process "$LAST_PID" 20
    second_ended "$LAST_PID"
}
second_ended() {
    SECOND_ENDED=no
    if ! alive "$1"; then
        SECOND_ENDED=yes
        wait "$1"
        SECOND_STATUS=$?
    fi
}

note "a first start shows its window and its tray icon"
first=$(new_folder first)
start "$first"
A=$LAST_PID
check "the first instance maps its window" wait_until 20 has_main_window "$A"
check "the first instance docks its tray icon" wait_until 20 has_tray_icon "$A"
A_WINDOW=$(main_windows "$A")

note "a second start while the window is shown and covered by another window"
xmessage -geometry 900x700+0+0 "another program" 2>/dev/null &
COVER=$!
STARTED+=("$COVER")
wait_until 10 xdotool search --onlyvisible --classname '^xmessage$' >/dev/null
COVER_WINDOW=$(xdotool search --onlyvisible --classname '^xmessage$' | head -1)
xdotool windowactivate --sync "$COVER_WINDOW" >/dev/null 2>&1
check "another window is active before the second start" active_is "$COVER_WINDOW"
run_second "$first"
check "the second instance ends by itself" [ "$SECOND_ENDED" = yes ]
check "the second instance ends normally" [ "$SECOND_STATUS" = 0 ]
check "the second instance never maps its window" [ "$SECOND_MAPPED" = no ]
check "the first instance keeps running" alive "$A"
check "the first instance's window is brought forward" wait_until 20 active_is "$A_WINDOW"
kill "$COVER"

note "a second start from another folder while the first's window is hidden in the tray"
xdotool windowminimize --sync "$A_WINDOW" >/dev/null 2>&1
check "minimising hides the first instance's window" wait_until 20 lacks_main_window "$A"
run_second "$(new_folder other)"
check "the second instance ends by itself" [ "$SECOND_ENDED" = yes ]
check "the second instance never maps its window" [ "$SECOND_MAPPED" = no ]
check "the first instance keeps running" alive "$A"
check "the hidden window is shown" wait_until 10 has_main_window "$A"
check "and is the active window" wait_until 20 active_is "$(main_windows "$A")"
check "the first instance keeps its tray icon" has_tray_icon "$A"

note "a second start while the first instance does not answer (stopped), then answers"
kill -STOP "$A"
start "$first"
B=$LAST_PID
SECOND_MAPPED=no
watch_process "$B" 20 has_tray_icon "$B"
check "the unanswered second instance runs with its own tray icon" has_tray_icon "$B"
check "the unanswered second instance keeps its window hidden" [ "$SECOND_MAPPED" = no ]
kill -CONT "$A"
watch_process "$B" 20
second_ended "$B"
check "once answered, the second instance ends by itself" [ "$SECOND_ENDED" = yes ]
check "the second instance never maps its window" [ "$SECOND_MAPPED" = no ]
check "its tray icon is gone" wait_until 20 [ -z "$(tray_icon "$B")" ]
check "the first instance keeps running" alive "$A"

note "after the first instance is killed, the next start is a first instance"
kill -KILL "$A"
check "the killed instance ends" wait_until 20 ended "$A"
start "$first"
B=$LAST_PID
check "the next start maps its window" wait_until 20 has_main_window "$B"
kill -KILL "$B"
check "the killed instance ends" wait_until 20 ended "$B"
check "no main window is left" wait_until 20 [ -z "$(all_main_windows)" ]

note "twenty simultaneous starts from three folders"
declare -a folders=("$first" "$WORK/other/corvessa" "$(new_folder third)")
declare -a crowd=()
for i in $(seq 0 19); do
    start "${folders[$((i % 3))]}"
    crowd+=("$LAST_PID")
done
most_windows=0
count_alive() {
    local n=0 pid
    for pid in "${crowd[@]}"; do alive "$pid" && n=$((n + 1)); done
    echo "$n"
}
deadline=$((SECONDS + 120))
while [ "$(count_alive)" -gt 1 ] && [ "$SECONDS" -lt "$deadline" ]; do
    windows=$(all_main_windows | wc -l)
    [ "$windows" -gt "$most_windows" ] && most_windows=$windows
    sleep 0.05
done
check "exactly one of them is left running" [ "$(count_alive)" = 1 ]
check "never more than one main window was mapped (most: $most_windows)" [ "$most_windows" -le 1 ]
for pid in "${crowd[@]}"; do alive "$pid" && survivor=$pid; done
check "the one left shows its window" wait_until 20 has_main_window "${survivor:-0}"
run_second "$first"
check "a later start ends by itself" [ "$SECOND_ENDED" = yes ]
check "a later start never maps its window" [ "$SECOND_MAPPED" = no ]
check "the one left is still running" alive "${survivor:-0}"

finish
