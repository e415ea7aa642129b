#!/usr/bin/env bash
# The tray on a desktop whose notification area is a StatusNotifierItem host (KDE, GNOME with the AppIndicator
# extension, Deepin, Kylin, every Wayland session), on a private session bus with a stand-in watcher, host and
# notification server (tray_host.py) and on Xvfb with jwm: the icon registers as an item instead of docking, an
# activation shows the hidden window, the exported menu carries the items in order with their labels as the menu shows
# them, its items work, a run that fails (a login the SQL Server stand-in refuses) reaches the notification server,
# and the menu's last item ends the program.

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
ip link set lo up 2>/dev/null # the loopback of the test's own network namespace

# Debian's Python, which has the D-Bus bindings, whatever python3 comes first on the PATH.
host() { /usr/bin/python3 "$(dirname "$0")/tray_host.py" "$@"; }

mkdir "$WORK/host"
host serve "$WORK/host" >"$WORK/host.log" 2>&1 &
STARTED+=($!)
wait_until 10 test -e "$WORK/host/ready" || { note "the stand-in host did not start"; cat "$WORK/host.log"; exit 1; }
start_desktop

registered() { [ -n "$(host item)" ]; }
unregistered() { [ -z "$(host item)" ]; }
menu_labels() { host menu | cut -f2; }
entry() { host menu | sed -n "$1p" | cut -f1; } # entry N: the id of the menu's Nth entry ($: the last)

STANDIN=${2:?path of the SQL Server stand-in}
"$STANDIN" --port 0 --login sa:secret --database sales >"$WORK/standin.out" 2>&1 &
STARTED+=($!)
wait_until 10 grep -q '^listening on ' "$WORK/standin.out" || { note "the stand-in did not start"; exit 1; }
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$WORK/standin.out")

# A plan whose login the stand-in refuses, with its start time half a day away.
program=$(new_folder app)
printf '%s\r\n' '[dbclient]' 'dbmode=2' "ServerIP=127.0.0.1,$port" 'UserID=sa' 'Password=wrong' '[dbbackup]' \
    'dblist=sales' "dbtime=$(date -d '+12 hours' +%H:%M)" "dbdirectory=$WORK/" 'deleterangeday=0' |
    iconv -f UTF-8 -t GBK >"$(dirname "$program")/AutoOrmitane.dat"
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
expected=$'数据库自动备份管理&\n注册为开机启动&\n立即备份&\n系统退出&'
labels=$(menu_labels)
printf '%s\n' "$labels"
check "its labels are the menu's, in order" [ "$labels" = "$expected" ]

note "the menu's first item shows the hidden window"
close_with_keys "$(main_windows "$A")"
wait_until 10 lacks_main_window "$A"
check "the host clicks it" host click "$(entry 1)"
check "the window is shown again" wait_until 10 has_main_window "$A"

note "a failed run reaches the notification server"
failure_notices() { [ "$(cat "$WORK/host/notices" 2>/dev/null | grep -c '失败')" = "$1" ]; } # failure_notices COUNT
check "no notice of a failure before the run" failure_notices 0
check "the host clicks the item that backs up now" host click "$(entry 3)"
check "one notice says the run failed" wait_until 20 failure_notices 1
cat "$WORK/host/notices"
check "it is the program's" grep -q '"app": "SQL Server Corvessa"' "$WORK/host/notices"
refusal_logged() { iconv -f GBK -t UTF-8 "$(dirname "$program")/AutoOrmitane.log" | grep -q '（sales）备份失败.*Login failed'; }
check "the log tells that the stand-in refused the login" refusal_logged

note "the menu's last item ends the program"
check "the host clicks it" host click "$(entry '$')"
check "the program ends" wait_until 10 ended "$A"
wait "$A"
check "with exit status 0" [ $? = 0 ]
check "the item is gone" wait_until 5 unregistered

finish
