#!/usr/bin/env bash
# What an ordinary user on a Chinese desktop sees (Xvfb, jwm, LANG=zh_CN.UTF-8): the login boxes hold the saved
# login, so disconnecting and saving it again logs in without retyping; Qt's own button texts are Chinese; the log-on
# item makes the user's own entry, shows it checked and removes it again. The program's controls are read and pressed
# through the accessibility bus (AT-SPI) of the user's session. Arguments: corvessa, corvessa-standin.

source "$(dirname "$0")/x11_lib.sh"
STANDIN=${2:?path of the corvessa-standin executable}
start_desktop
ip link set lo up 2>/dev/null # the loopback of the test's own network namespace

"$STANDIN" --port 0 --login backup:s3cret --database sales --journal "$WORK/journal" >"$WORK/standin.out" 2>&1 &
STARTED+=($!)
wait_until 10 grep -q "^listening on" "$WORK/standin.out" || { note "the stand-in did not start"; exit 1; }
PORT=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$WORK/standin.out")

NOBODY=65534
chmod 755 "$WORK"
mkdir -p "$WORK/user/home" "$WORK/user/config" "$WORK/user/runtime" "$WORK/xdg/autostart"
chmod 700 "$WORK/user/runtime"
cp "$(dirname "$0")/a11y.py" "$WORK/a11y.py"
program=$(new_folder operator)
printf '%s\r\n' '[dbclient]' 'dbmode=2' "ServerIP=127.0.0.1,$PORT" 'UserID=backup' 'Password=s3cret' |
    iconv -f UTF-8 -t GBK >"$WORK/operator/AutoOrmitane.dat"
chown -R "$NOBODY:$NOBODY" "$WORK/operator" "$WORK/user"

# as_user COMMAND...: runs the command as the ordinary user nobody, in that user's environment; the machine-wide
# folder of log-on entries ($WORK/xdg) belongs to root.
as_user() {
    setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
        HOME="$WORK/user/home" XDG_RUNTIME_DIR="$WORK/user/runtime" XDG_CONFIG_HOME="$WORK/user/config" \
        XDG_CONFIG_DIRS="$WORK/xdg" LANG=zh_CN.UTF-8 "$@"
}

# The program runs in a session bus of its own with the accessibility bus; the bus address and the program's process
# id are left in files for the probe.
(cd "$WORK/operator" && as_user dbus-run-session -- bash -c '
    echo "$DBUS_SESSION_BUS_ADDRESS" > ../user/bus
    /usr/libexec/at-spi-bus-launcher --launch-immediately &
    echo $$ > ../user/pid
    exec env QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 ./corvessa') >>"$WORK/corvessa.log" 2>&1 &
STARTED+=($!)
wait_until 20 [ -s "$WORK/user/pid" ] || { note "the program did not start"; exit 1; }
A=$(cat "$WORK/user/pid")
STARTED+=("$A")

TREE=
read_tree() { # the program's controls, one per line: role, name, "checked", text (tab-separated)
    TREE=$(as_user env DBUS_SESSION_BUS_ADDRESS="$(cat "$WORK/user/bus")" /usr/bin/python3 "$WORK/a11y.py" "$A")
}
tree_has() { # tree_has PATTERN: reads the tree and finds a line matching the extended regular expression
    read_tree && grep -qE "$1" <<<"$TREE"
}
press() { # press NAME: presses the program's push button of that name
    as_user env DBUS_SESSION_BUS_ADDRESS="$(cat "$WORK/user/bus")" /usr/bin/python3 "$WORK/a11y.py" "$A" press "$1"
}
logins() { grep -c "^LOGIN .* user=backup password=s3cret " "$WORK/journal"; }
menu_picture() { # a checksum of the tray menu's pixels, opened and closed again
    open_menu "$A" || return 1
    sleep 0.3
    xwd -silent -id "$(other_windows "$A" yes | head -1)" | md5sum
    xdotool key Escape
    wait_until 10 lacks_menu "$A"
}
TAB=$'\t'
entry=$WORK/user/config/autostart/corvessa.desktop

note "the window of an ordinary user's start"
check "the window appears" wait_until 20 has_main_window "$A"
check "the icon is docked" wait_until 20 has_tray_icon "$A"
check "the program is on the accessibility bus" wait_until 20 read_tree

note "the login boxes hold the saved login"
check "the server address" tree_has "^text${TAB}.*${TAB}${TAB}127\.0\.0\.1,$PORT\$"
check "the login name" tree_has "^text${TAB}.*${TAB}${TAB}backup\$"
check "the SQL Server login is chosen" tree_has "^radio button${TAB}使用SQL Server 验证${TAB}checked"
check "the start logged in with it" [ "$(logins)" -ge 1 ]
before=$(logins)
logged_in_again() { [ "$(logins)" -gt "$before" ]; }
check "disconnecting" press "断开连接"
check "and saving the login again" wait_until 10 press "保 存"
check "logs in with the saved password" wait_until 10 logged_in_again
check "the success notice is shown" wait_until 10 tree_has "SQL Server 数据库连接成功"
check "its button reads 确定" tree_has "^push button${TAB}确定${TAB}"
check "the notice is dismissed" dismiss_box "$A"

note "the log-on item makes the user's own entry and shows it checked"
unchecked=$(menu_picture)
check "the item is chosen" choose_from_menu "$A" 2
check "a notice is shown" wait_until 10 has_box "$A"
check "the user's entry is written" grep -qxF "Exec=$program" "$entry"
check "nothing is written machine-wide" [ -z "$(ls -A "$WORK/xdg/autostart")" ]
check "the notice is dismissed" dismiss_box "$A"
checked=$(menu_picture)
check "the menu shows the item otherwise" [ -n "$unchecked" -a -n "$checked" -a "$checked" != "$unchecked" ]

note "choosing it again removes the entry"
check "the item is chosen" choose_from_menu "$A" 2
check "a notice is shown" wait_until 10 has_box "$A"
check "the user's entry is removed" [ ! -e "$entry" ]
check "the notice is dismissed" dismiss_box "$A"
check "the menu shows the item as before" [ "$(menu_picture)" = "$unchecked" ]

note "the last item ends the program"
check "the last item is chosen" choose_from_menu "$A" 4
check "the program ends" wait_until 10 ended "$A"

finish
