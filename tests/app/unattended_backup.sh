#!/usr/bin/env bash
# A copy of the program in an empty folder, with a settings file that points at a running SQL Server stand-in and a
# start time some seconds ahead, backs up every chosen database unattended and logs each outcome in list order. The
# whole session runs in TLS, and the server's certificate is verified against the authority the settings name.
set -euo pipefail
source "$(dirname "$0")/unattended_lib.sh" "$@"
standin=$2

mkdir -p "$work/bak"
start_standin --login sa:secret --database sales --database 测试库 --database 'ghost:unwritable' \
    --write-ca "$work/ca.pem"

write_settings '[dbclient]' 'dbmode=2' "ServerIP=localhost,$port" 'UserID=sa' 'Password=secret' \
    "CAFile=$work/ca.pem" \
    '[dbbackup]' 'dblist=sales,测试库,ghost' 'dbtime=01:45' "dbdirectory=$work/bak/" 'deleterangeday=0'
# The clock starts well before the minute, so that a slow start on a loaded machine still meets its tick.
start_app '2026-12-20 01:44:40'
wait_for_lines 3 60

log=$(log_text)
echo "$log"
mapfile -t lines <<< "$log"
[[ ${lines[0]} == *" 数据库（sales）备份成功，文件保存在：$work/bak/sales_"*.bak ]] || fail "first line: ${lines[0]}"
[[ ${lines[1]} == *" 数据库（测试库）备份成功，文件保存在：$work/bak/测试库_"*.bak ]] || fail "second line: ${lines[1]}"
[[ ${lines[2]} == *" 数据库（ghost）备份失败：Cannot open backup device '$work/bak/ghost_"*".bak'. Operating system error 5(Access is denied.)." ]] ||
    fail "third line: ${lines[2]}"
for i in 0 1; do
    file=${lines[$i]#*文件保存在：}
    [ -s "$file" ] || fail "the logged backup file $file does not exist"
done
grep -q "^BATCH .* backup database \[sales\] to disk='$work/bak/sales_" "$work/journal" || fail "no backup statement"
grep -q "^LOGIN .* encryption=session$" "$work/journal" || fail "the login did not arrive in an encrypted session"
! grep "^LOGIN" "$work/journal" | grep -qv "encryption=session$" || fail "a login arrived outside TLS"
sleep 1
[ "$(log_text | wc -l)" -eq 3 ] || fail "the same minute ran twice"
echo "PASS"
