#!/usr/bin/env bash
# The tray on a desktop whose notification area is a StatusNotifierItem host (KDE, GNOME with the AppIndicator
# extension, Deepin, Kylin, every Wayland session), on a private session bus with a stand-in watcher, host and
# notification server (tray_host.py) and on Xvfb with jwm: the icon registers as an item instead of docking, an
# activation shows the hidden window, the exported menu carries the items in order with their labels as the menu shows
# them, and its last item ends the program.

# The network namespace first (as x11_lib.sh does), then the private bus inside it, so the program reaches the bus.
if [ -z "${CORVESSA_TEST_BUS:-}" ]; then
    export CORVESSA_TEST_BUS=1
    if [ -z "${CORVESSA_TEST_ISOLATED:-}" ] && unshare -n true 2>/dev/null; then
        export CORVESSA_TEST_ISOLATED=1
        exec unshare -n dbus-run-session -- bash "$0" "$@"
    fi
    exec dbus-run-session -- bash "$0" "$@"
fi

source "$(dirname "$0")/x11_lib.sh"

# Debian's Python, which has the D-Bus bindings, whatever python3 comes first on the PATH.
host() { /usr/bin/python3 "$(dirname "$0")/tray_host.py" "$@"; }

mkdir "$WORK/host"
host serve "$WORK/host" >"$WORK/host.log" 2>&1 &
STARTED+=($!)
wait_until 10 test -e "$WORK/host/ready" || { note "the stand-in host did not start"; cat "$WORK/host.log"; exit 1; }
start_desktop

close_with_keys() {
    xdotool windowactivate --sync "$1" >/dev/null 2>&1
    xdotool key alt+F4
}
registered() { [ -n "$(host item)" ]; }
unregistered() { [ -z "$(host item)" ]; }
menu_labels() { host menu | cut -f2; }
entry() { host menu | sed -n "$1p" | cut -f1; } # entry N: the id of the menu's Nth entry ($: the last)

program=$(new_folder app)
start "$program"
A=$LAST_PID

note "the icon is an item"
check "the window appears" wait_until 20 has_main_window "$A"
check "the icon registers with the watcher" wait_until 20 registered
# jwm's notification area takes XEmbed icons: the program must not dock one there as well.
check "no icon is docked" [ -z "$(tray_icon "$A")" ]

note "an activation shows the hidden window"
close_with_keys "$(main_windows "$A")"
check "closing hides the window" wait_until 10 lacks_main_window "$A"
check "the item stays" registered
check "the host activates the item" host activate
check "the window is shown again" wait_until 10 has_main_window "$A"
check "an activation while it is shown changes nothing" host activate
sleep 0.2
check "the window is still shown" has_main_window "$A"

note "the exported menu"
expected=$'数据库自动备份管理&\n注册为开机启动&\n系统退出&'
labels=$(menu_labels)
printf '%s\n' "$labels"
check "its labels are the menu's, in order" [ "$labels" = "$expected" ]

note "the menu's first item shows the hidden window"
close_with_keys "$(main_windows "$A")"
wait_until 10 lacks_main_window "$A"
check "the host clicks it" host click "$(entry 1)"
check "the window is shown again" wait_until 10 has_main_window "$A"

note "the menu's last item ends the program"
check "the host clicks it" host click "$(entry '$')"
check "the program ends" wait_until 10 ended "$A"
wait "$A"
check "with exit status 0" [ $? = 0 ]
check "the item is gone" wait_until 5 unregistered

finish
