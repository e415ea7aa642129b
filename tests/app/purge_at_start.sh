#!/usr/bin/env bash
# A copy of the program in an empty folder, with a settings file that names a target directory and a retention,
# deletes exactly the old ".bak" files at its start and logs each one, except the last good backup of each planned
# database. The files are made a few seconds apart and the program's clock is set so that the cut-off falls between
# them.
set -euo pipefail
source "$(dirname "$0")/unattended_lib.sh" "$@"

bak=$work/bak
mkdir -p "$bak/old.bak" "$bak/old" "$bak/.hidden.bak"
made=$(date +%s)
for f in a_old.bak old.bak/b_old.bak old/c_old.bak notes.txt .hidden.bak/d_old.bak UPPER.BAK \
    sales_2026-12-1.bak sales_2026-12-2.bak hr_2026-12-1.bak orders_2026-12-1.bak; do
    echo backup > "$bak/$f"
done
sleep 6
echo backup > "$bak/new.bak"

# The newest file of sales was left by a failed backup; orders is no longer planned; hr's log lines were cleared.
printf '%s\r\n' "2026-12-1 1:45:03 数据库（sales）备份成功，文件保存在：$bak/sales_2026-12-1.bak" \
    "2026-12-1 1:45:09 数据库（orders）备份成功，文件保存在：$bak/orders_2026-12-1.bak" \
    "2026-12-2 1:45:03 数据库（sales）备份失败" | iconv -f UTF-8 -t GBK > "$work/app/AutoOrmitane.log"

write_settings '[dbbackup]' 'dblist=sales,hr' "dbdirectory=$bak/" 'deleterangeday=7'
start_app "$(date -d "@$((made + 2 + 7 * 86400))" '+%Y-%m-%d %H:%M:%S')"
wait_for_lines 8 30
sleep 1

log=$(log_text | tail -n +4)
echo "$log"
[ "$(echo "$log" | wc -l)" -eq 5 ] || fail "expected exactly five deletions"
for name in a_old.bak b_old.bak UPPER.BAK sales_2026-12-2.bak orders_2026-12-1.bak; do
    echo "$log" | grep -q " 数据库备份文件（$name）删除成功$" || fail "no line for $name"
done
for gone in a_old.bak old.bak/b_old.bak UPPER.BAK sales_2026-12-2.bak orders_2026-12-1.bak; do
    [ ! -e "$bak/$gone" ] || fail "$gone was kept"
done
for kept in new.bak old/c_old.bak notes.txt .hidden.bak/d_old.bak sales_2026-12-1.bak hr_2026-12-1.bak; do
    [ -e "$bak/$kept" ] || fail "$kept was deleted"
done
echo "PASS"
