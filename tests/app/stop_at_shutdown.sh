#!/usr/bin/env bash
# The system ends the program with SIGTERM, as at shutdown, while its scheduled run is backing up: the program stops
# the run in order, so the server sees the backup cancelled, the log has a line for each database with the reason,
# and the program exits with status 0.
set -euo pipefail
source "$(dirname "$0")/unattended_lib.sh" "$@"
standin=$2

mkdir -p "$work/bak"
start_standin --login sa:secret --database big@30000 --database next
write_settings '[dbclient]' 'dbmode=2' "ServerIP=127.0.0.1,$port" 'UserID=sa' 'Password=secret' \
    '[dbbackup]' 'dblist=big,next' 'dbtime=01:45' "dbdirectory=$work/bak/" 'deleterangeday=0'
start_app '2026-12-20 01:44:40'
app_started=${pids[-1]}

for _ in $(seq 600); do
    grep -q '^BATCH [0-9]* backup database \[big\]' "$work/journal" && break
    sleep 0.1
done
grep -q '^BATCH [0-9]* backup database \[big\]' "$work/journal" || fail "the scheduled run did not start"
sleep 1 # some progress

# The program itself, not the faketime wrapper that started it: the copy in this test's folder.
app=
for p in $(pgrep -x corvessa); do
    [ "$(readlink "/proc/$p/exe")" = "$work/app/corvessa" ] && app=$p
done
[ -n "$app" ] || fail "the program is not running"
kill -TERM "$app"
set +e
timeout 10 tail --pid="$app" -f /dev/null || fail "the program did not end within 10 s"
wait "$app_started"
status=$?
set -e
[ "$status" -eq 0 ] || fail "exit status $status"

log=$(log_text)
echo "$log"
mapfile -t lines <<< "$log"
[ "${#lines[@]}" -eq 2 ] || fail "expected two lines"
[[ ${lines[0]} == *" 数据库（big）备份失败：已取消：程序退出" ]] || fail "first line: ${lines[0]}"
[[ ${lines[1]} == *" 数据库（next）备份失败：已取消：程序退出" ]] || fail "second line: ${lines[1]}"
grep -q '^ATTENTION ' "$work/journal" || fail "the backup was not cancelled on the server"
[ "$(grep -c '^BATCH [0-9]* backup database' "$work/journal")" -eq 1 ] || fail "a statement for the second database"
echo "PASS"
