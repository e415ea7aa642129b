#!/usr/bin/env bash
# A copy of the program in an empty folder, with a settings file that names a target directory and a retention,
# deletes exactly the old ".bak" files at its start and logs each one. The files are made a few seconds apart and
# the program's clock is set so that the cut-off falls between them.
set -euo pipefail
source "$(dirname "$0")/unattended_lib.sh" "$1"

bak=$work/bak
mkdir -p "$bak/old.bak" "$bak/old" "$bak/.hidden.bak"
made=$(date +%s)
for f in a_old.bak old.bak/b_old.bak old/c_old.bak notes.txt .hidden.bak/d_old.bak UPPER.BAK; do
    echo backup > "$bak/$f"
done
sleep 6
echo backup > "$bak/new.bak"

write_settings '[dbbackup]' "dbdirectory=$bak/" 'deleterangeday=7'
start_app "$(date -d "@$((made + 2 + 7 * 86400))" '+%Y-%m-%d %H:%M:%S')"
wait_for_lines 3 30
sleep 1

log=$(log_text)
echo "$log"
[ "$(echo "$log" | wc -l)" -eq 3 ] || fail "expected exactly three deletions"
for name in a_old.bak b_old.bak UPPER.BAK; do
    echo "$log" | grep -q " 数据库备份文件（$name）删除成功$" || fail "no line for $name"
done
for gone in a_old.bak old.bak/b_old.bak UPPER.BAK; do
    [ ! -e "$bak/$gone" ] || fail "$gone was kept"
done
for kept in new.bak old/c_old.bak notes.txt .hidden.bak/d_old.bak; do
    [ -e "$bak/$kept" ] || fail "$kept was deleted"
done
echo "PASS"
