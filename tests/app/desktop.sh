#!/usr/bin/env bash
# The main window and the tray icon on a real X desktop (Xvfb, jwm with a notification area): the window's caption
# and size, closing and minimising hide it, the icon's double click and menu show it again, the menu registers the
# program for start at log-on (or says why it cannot) and ends it.

source "$(dirname "$0")/x11_lib.sh"
start_desktop

window_size() { xwininfo -id "$1" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'; }
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}'; }

# The machine-wide folder of log-on entries, which root may write.
export XDG_CONFIG_DIRS=$WORK/xdg XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_DIRS/autostart"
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
check "the entry is written" grep -qxF "Exec=$program" "$XDG_CONFIG_DIRS/autostart/corvessa.desktop"
check "the notice is dismissed" dismiss_box "$A"

note "the menu's last item ends the program and takes the icon away"
check "the menu opens and its last item is chosen" choose_from_menu "$A" 4
check "the program ends" wait_until 10 ended "$A"
wait "$A"
check "with exit status 0" [ $? = 0 ]
check "no icon is left" wait_until 5 no_tray_icons

note "a registration that cannot be written says so"
: >"$WORK/not-a-directory"
export XDG_CONFIG_DIRS=$WORK/not-a-directory/xdg XDG_CONFIG_HOME=$WORK/not-a-directory/config
start "$program"
B=$LAST_PID
check "the window appears" wait_until 20 has_main_window "$B"
check "the icon is docked" wait_until 20 has_tray_icon "$B"
close_with_keys "$(main_windows "$B")"
wait_until 10 lacks_main_window "$B"
check "the menu opens and its second item is chosen" choose_from_menu "$B" 2
check "a notice is shown" wait_until 10 has_box "$B"
check "the notice is dismissed" dismiss_box "$B"
check "nothing is written" [ ! -e "$WORK/not-a-directory/xdg" ]
check "nothing is written for the user" [ ! -e "$WORK/not-a-directory/config" ]

finish
