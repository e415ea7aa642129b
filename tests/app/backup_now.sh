#!/usr/bin/env bash
# corvessa --backup-now, as a systemd timer or cron runs it: no display, no tray, nothing on standard input. A copy of
# the program in an empty folder keeps its settings and log there; the stand-in plays the SQL Server, reached through
# the real driver. Checks the exit status, the lines on standard output and in the log, and standard error.
set -euo pipefail
source "$(dirname "$0")/unattended_lib.sh" "$@"
standin=$2

bak=$work/bak
mkdir -p "$bak"
# Made first, so that it is old enough for the purge at the end (file ages are read to two seconds).
echo backup > "$bak/old_2026-12-1.bak"
made=$(date +%s)

# A FIFO nobody writes to stands as standard input: a read of it would hang the run until the time limit.
mkfifo "$work/stdin"
exec 8<> "$work/stdin"

# backup_now [faketime start] -- ARGS...: runs the copy without any display; sets $status, $out and $err.
backup_now() {
    local clock=()
    [ "$1" = -- ] || { clock=(faketime -f "@$1"); shift; }
    shift
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime" \
        FAKETIME_DONT_FAKE_MONOTONIC=1 timeout 60 "${clock[@]}" "$work/app/corvessa" "$@" \
        <&8 > "$work/out" 2> "$work/err"
    status=$?
    set -e
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    echo "--- corvessa $* -> $status"
    [ -z "$out" ] || echo "$out"
    [ -z "$err" ] || echo "stderr: $err"
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }

# expect_failures REASON: exit status 1; on standard output, and as the last lines of the log, the failure line of
# both planned databases with that reason; the summary on standard error.
expect_failures() {
    expect_status 1
    mapfile -t lines < "$work/out"
    [ "${#lines[@]}" -eq 2 ] || fail "expected two lines on standard output"
    [[ ${lines[0]} == *" 数据库（sales）备份失败：$1" ]] || fail "first line: ${lines[0]}"
    [[ ${lines[1]} == *" 数据库（测试库）备份失败：$1" ]] || fail "second line: ${lines[1]}"
    [ "$(log_text | tail -n 2)" = "$out" ] || fail "standard output and the log differ"
    [[ $err == *"2 个数据库中 2 个备份失败：sales，测试库"* ]] || fail "no summary on standard error"
}

# Usage and settings errors: 2, and nothing run or written.
backup_now -- --backup-now --frobnicate
expect_status 2
[[ $err == *"未知选项：--frobnicate"* ]] || fail "no word about the unknown option"

backup_now -- --backup-now
expect_status 2
[[ $err == *"找不到设置文件 $work/app/AutoOrmitane.dat"* ]] || fail "the missing settings file is not named"

start_standin --login sa:secret --database sales --database 测试库 --database 'ghost:unwritable'
settings() { # settings PASSWORD DBLIST
    write_settings '[dbclient]' 'dbmode=2' "ServerIP=127.0.0.1,$port" 'UserID=sa' "Password=$1" \
        '[dbbackup]' "dblist=$2" 'dbtime=01:45' "dbdirectory=$bak/" 'deleterangeday=7'
}
settings secret ','
backup_now -- --backup-now
expect_status 2
[[ $err == *"备份计划为空"* ]] || fail "the empty plan is not named"
[ ! -e "$work/app/AutoOrmitane.log" ] || fail "a settings error wrote to the log"
[ ! -s "$work/journal" ] || fail "a settings error reached the server"

# Another run holds the run lock: every planned database gets its failure line, and nothing reaches the server.
settings secret 'sales,测试库'
exec 9> "$work/app/AutoOrmitane.lock"
flock 9
backup_now -- --backup-now
exec 9>&-
expect_failures 另一备份正在进行
[ ! -s "$work/journal" ] || fail "a refused run reached the server"

# A login the server refuses: 1, each database's failure line with the server's reason, and a summary on standard
# error. A refused login is not tried again.
settings wrong 'sales,测试库'
backup_now -- --backup-now
expect_failures "Login failed for user 'sa'."
[ "$(grep -c '^LOGIN-FAILED' "$work/journal")" -eq 1 ] || fail "the refused login was tried more than once"

# A good plan, then the purge: 0, every line on standard output in UTF-8 as in the log, nothing on standard error.
# The clock is set so that the purge's cut-off (7 days back) falls after the old file was made and before the run.
settings secret 'sales,测试库'
: > "$work/app/AutoOrmitane.log"
while [ "$(date +%s)" -lt $((made + 4)) ]; do sleep 0.2; done
fake_start=$((made + 2 + 7 * 86400))
backup_now "$(date -d "@$fake_start" '+%Y-%m-%d %H:%M:%S')" -- --backup-now
expect_status 0
mapfile -t lines < "$work/out"
[ "${#lines[@]}" -eq 3 ] || fail "expected three lines on standard output"
[[ ${lines[0]} == *" 数据库（sales）备份成功，文件保存在：$bak/sales_"*.bak ]] || fail "first line: ${lines[0]}"
[[ ${lines[1]} == *" 数据库（测试库）备份成功，文件保存在：$bak/测试库_"*.bak ]] || fail "second line: ${lines[1]}"
[[ ${lines[2]} == *" 数据库备份文件（old_2026-12-1.bak）删除成功" ]] || fail "third line: ${lines[2]}"
[ "$(log_text)" = "$out" ] || fail "standard output and the log differ"
[ -z "$err" ] || fail "standard error is not empty"
for i in 0 1; do
    file=${lines[$i]#*文件保存在：}
    [ -s "$file" ] || fail "the logged backup file $file does not exist"
done
[ ! -e "$bak/old_2026-12-1.bak" ] || fail "the old backup file was kept"
[ -f "$work/app/AutoOrmitane.lock" ] || fail "no run lock beside the settings file"
# The run stands for the day's scheduled run: its minute (in UTC) is recorded, so a window started later does not
# report the day as missed.
lastrun=$(tr -d '\r' < "$work/app/AutoOrmitane.dat" | sed -n 's/^lastrun=//p')
[ "$lastrun" = "$(date -u -d "@$fake_start" +%Y-%m-%dT%H:%MZ)" ] ||
    [ "$lastrun" = "$(date -u -d "@$((fake_start + 60))" +%Y-%m-%dT%H:%MZ)" ] || fail "lastrun is '$lastrun'"
echo "PASS"
