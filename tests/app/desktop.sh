#!/usr/bin/env bash
# The main window and the tray icon on a real X desktop (Xvfb, jwm with a notification area): the window's caption
# and size, closing and minimising hide it, the icon's double click and menu show it again, the menu registers the
# program for start at log-on and ends it.

source "$(dirname "$0")/x11_lib.sh"
start_desktop

window_size() { xwininfo -id "$1" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'; }
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}'; }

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

choose_from_menu() { # choose_from_menu PID ITEM: opens the tray menu with the right button and clicks item 1, 2 or 3
    xdotool mousemove --window "$(tray_icon "$1")" 10 10 click 3
    wait_until 10 has_menu "$1" || return 1
    local menu x y
    menu=$(other_windows "$1" yes | head -1)
    read -r x y < <(xwininfo -id "$menu" | awk -v item="$2" '/Absolute upper-left X:/ {x = $4}
        /Absolute upper-left Y:/ {y = $4} /Width:/ {w = $2} /Height:/ {h = $2}
        END {print int(x + w / 2), int(y + h * (2 * item - 1) / 6)}')
    xdotool mousemove "$x" "$y" sleep 0.1 click 1
    wait_until 10 lacks_menu "$1"
}

close_with_keys() { # Alt+F4 is the window manager's close: the program gets the close request
    xdotool windowactivate --sync "$1" >/dev/null 2>&1
    xdotool key alt+F4
}

export CORVESSA_AUTOSTART_DIR=$WORK/autostart
mkdir "$CORVESSA_AUTOSTART_DIR"
program=$(new_folder app)
start "$program"
A=$LAST_PID

note "the window and the icon"
check "the window appears with its caption" wait_until 20 has_main_window "$A"
W=$(main_windows "$A")
check "the client area is 786 x 636" [ "$(window_size "$W")" = 786x636 ]
check "the icon is docked in the notification area" wait_until 20 has_tray_icon "$A"

note "closing hides"
close_with_keys "$W"
check "the window is hidden" wait_until 10 lacks_main_window "$A"
check "the program keeps running" alive "$A"
check "the icon stays" has_tray_icon "$A"

note "a double click on the icon shows the window"
double_click_icon "$A"
check "the window is shown again" wait_until 10 has_main_window "$A"
check "at the same size" [ "$(window_size "$(main_windows "$A")")" = 786x636 ]

note "minimising hides; showing again brings the window back in its normal state"
xdotool windowminimize "$(main_windows "$A")"
check "the window is hidden" wait_until 10 lacks_main_window "$A"
check "the program keeps running" alive "$A"
double_click_icon "$A"
check "the window is shown again" wait_until 10 has_main_window "$A"
check "in the normal state" wait_until 5 [ "$(wm_state "$(main_windows "$A")")" = Normal ]

note "the menu's first item shows the window"
close_with_keys "$(main_windows "$A")"
wait_until 10 lacks_main_window "$A"
check "the menu opens and its first item is chosen" choose_from_menu "$A" 1
check "the window is shown again" wait_until 10 has_main_window "$A"

note "the menu's second item registers the program for start at log-on"
check "the menu opens and its second item is chosen" choose_from_menu "$A" 2
check "a notice is shown" wait_until 10 has_box "$A"
check "the entry is written" grep -qxF "Exec=$program" "$CORVESSA_AUTOSTART_DIR/corvessa.desktop"
xdotool windowactivate --sync "$(other_windows "$A" no | head -1)" >/dev/null 2>&1
xdotool key Return
check "the notice is dismissed" wait_until 10 lacks_box "$A"

note "the menu's third item ends the program and takes the icon away"
check "the menu opens and its third item is chosen" choose_from_menu "$A" 3
check "the program ends" wait_until 10 ended "$A"
wait "$A"
check "with exit status 0" [ $? = 0 ]
check "no icon is left" wait_until 5 no_tray_icons

note "a registration that cannot be written shows nothing"
: >"$WORK/not-a-directory"
export CORVESSA_AUTOSTART_DIR=$WORK/not-a-directory/autostart
start "$program"
B=$LAST_PID
check "the window appears" wait_until 20 has_main_window "$B"
check "the icon is docked" wait_until 20 has_tray_icon "$B"
close_with_keys "$(main_windows "$B")"
wait_until 10 lacks_main_window "$B"
choose_from_menu "$B" 2
# The menu's handlers run in the order chosen: once the first item has shown the window, a notice from the second
# would already be there.
choose_from_menu "$B" 1
check "the window is shown by the item chosen after" wait_until 10 has_main_window "$B"
check "no notice is shown" lacks_box "$B"
check "nothing is written" [ ! -e "$WORK/not-a-directory/autostart" ]

finish
