#!/usr/bin/env bash
# A long backup on a real X desktop (Xvfb, jwm with a notification area): while the server works for half a minute,
# the window hides on a close and the tray icon's double click shows it again, each within a fraction of a second;
# exit from the tray asks first, then the backup is cancelled on the server and the program ends with a line for
# each database. Arguments: corvessa, corvessa-standin.

source "$(dirname "$0")/x11_lib.sh"
STANDIN=${2:?path of the corvessa-standin executable}
start_desktop
ip link set lo up 2>/dev/null # the loopback of the test's own network namespace

"$STANDIN" --port 0 --login sa:secret --database big@30000 --database next --journal "$WORK/journal" \
    >"$WORK/standin.out" 2>&1 &
STARTED+=($!)
wait_until 10 grep -q "^listening on" "$WORK/standin.out" || { note "the stand-in did not start"; exit 1; }
PORT=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$WORK/standin.out")

program=$(new_folder app)
mkdir "$WORK/bak"
printf '%s\r\n' '[dbclient]' 'dbmode=2' "ServerIP=127.0.0.1,$PORT" 'UserID=sa' 'Password=secret' \
    '[dbbackup]' 'dblist=big,next' 'dbtime=01:45' "dbdirectory=$WORK/bak/" 'deleterangeday=0' |
    iconv -f UTF-8 -t GBK >"$WORK/app/AutoOrmitane.dat"
log_lines() { [ -f "$WORK/app/AutoOrmitane.log" ] && iconv -f GBK -t UTF-8 "$WORK/app/AutoOrmitane.log" | tr -d '\r'; }
backing_up_big() { grep -q '^BATCH [0-9]* backup database \[big\]' "$WORK/journal"; }
still_backing_up() { backing_up_big && [ -z "$(log_lines)" ]; }

now_ms() { date +%s%3N; }
ANSWER_MS=800 # a fraction of a second, with room for a busy machine
answers() { # answers WHAT COMMAND...: the command (a poll) succeeds within ANSWER_MS of now
    local what=$1 started=$(now_ms) took
    shift
    wait_until 10 "$@" || { note "$what: no answer"; return 1; }
    took=$(($(now_ms) - started))
    note "$what: $took ms"
    [ "$took" -lt "$ANSWER_MS" ]
}

start "$program"
A=$LAST_PID
check "the window appears" wait_until 20 has_main_window "$A"
check "the icon is docked" wait_until 20 has_tray_icon "$A"

note "back up now, from the tray menu: a backup of thirty seconds"
check "the item is chosen" choose_from_menu "$A" 3
check "the server is backing up the first database" wait_until 10 backing_up_big

for round in 1 2 3; do
    note "round $round, during the backup"
    close_with_keys "$(main_windows "$A")"
    check "a close hides the window" answers "hidden" lacks_main_window "$A"
    double_click_icon "$A"
    check "a double click on the icon shows it" answers "shown" has_main_window "$A"
    sleep 3
done
check "the backup was going on all that while" still_backing_up

note "exit from the tray during the backup"
check "the last item is chosen" choose_from_menu "$A" 4
check "a question is asked" wait_until 10 has_box "$A"
xdotool windowactivate --sync "$(other_windows "$A" no | head -1)" >/dev/null 2>&1
xdotool key alt+y
check "the program ends" wait_until 10 ended "$A"
wait "$A"
check "with exit status 0" [ $? = 0 ]
check "the backup was cancelled on the server" grep -q '^ATTENTION ' "$WORK/journal"
mapfile -t lines < <(log_lines)
printf '%s\n' "${lines[@]}"
check "two lines" [ "${#lines[@]}" = 2 ]
ends_with() { [[ "$1" == *"$2" ]]; }
check "the first database's reason" ends_with "${lines[0]:-}" " 数据库（big）备份失败：已取消：程序退出"
check "the second database's reason" ends_with "${lines[1]:-}" " 数据库（next）备份失败：已取消：程序退出"
check "nothing was sent for the second" [ "$(grep -c '^BATCH [0-9]* backup database' "$WORK/journal")" = 1 ]

finish
