#!/usr/bin/env bash
# Builds the Debian package with scripts/package and checks what it holds: the files and their places, the control
# fields, the menu entry, the icons, the systemd units, the documents; the packaged program on the command line
# without a display (per-user files); and the program started from the menu entry on an X desktop.
#   package_contents.sh SOURCE_FOLDER BUILD_FOLDER VERSION
set -euo pipefail
source_dir=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

package=$("$source_dir/scripts/package" "$build" | tail -n 1)
echo "package: $package"
[ -f "$package" ] || { echo "FAILED: scripts/package printed no package path"; exit 1; }
arch=$(dpkg --print-architecture)
check "the file name is Debian's" [ "$(basename "$package")" = "corvessa_${version}_${arch}.deb" ]

field() { dpkg-deb -f "$package" "$1"; }
depends=$(field Depends)
check "package name" [ "$(field Package)" = corvessa ]
check "version" [ "$(field Version)" = "$version" ]
check "architecture" [ "$(field Architecture)" = "$arch" ]
for dependency in tdsodbc qt6-translations-l10n qt6-qpa-plugins libodbc2 libodbcinst2 libqt6widgets6 libqt6network6 \
    libjpeg62-turbo libc6; do
    check "depends on $dependency" grep -Eq "(^|, )$dependency( |,|$)" <<< "$depends"
done

# Every file of the package, and nothing else.
expected=(./usr/bin/corvessa ./usr/share/applications/corvessa.desktop
    ./usr/lib/systemd/user/corvessa-backup.service ./usr/lib/systemd/user/corvessa-backup.timer
    ./usr/share/doc/corvessa/copyright ./usr/share/doc/corvessa/changelog.gz ./usr/share/doc/corvessa/README.md
    ./usr/share/man/man1/corvessa.1.gz)
sizes=(16 22 24 32 48 64 128 256)
for size in "${sizes[@]}"; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/corvessa.png"); done
listed=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $6}' | sort)
check "the package holds exactly the expected files" \
    [ "$listed" = "$(printf '%s\n' "${expected[@]}" | sort)" ]
check "the program is executable, the rest is not" \
    [ "$(dpkg-deb -c "$package" | awk '$1 ~ /x$/ && $1 !~ /^d/ {print $6}')" = ./usr/bin/corvessa ]

root=$work/root
dpkg-deb -x "$package" "$root"

desktop=$root/usr/share/applications/corvessa.desktop
entry() { sed -n "s/^$1=//p" "$desktop"; }
check "desktop-file-validate finds nothing" [ -z "$(desktop-file-validate "$desktop" 2>&1)" ]
check "the entry starts the program" [ "$(entry Exec)" = corvessa ]
check "the entry names the icon" [ "$(entry Icon)" = corvessa ]
check "English and Chinese names" [ -n "$(entry Name)" -a -n "$(entry 'Name\[zh_CN\]')" ]
check "category Utility or System" grep -Eq '(^|;)(Utility|System);' <<< "$(entry Categories)"

for size in "${sizes[@]}"; do
    check "icon ${size}x${size} is a PNG of that size" \
        grep -q "PNG image data, $size x $size" <<< "$(file "$root/usr/share/icons/hicolor/${size}x${size}/apps/corvessa.png")"
done

units=$root/usr/lib/systemd/user
check "the service runs --backup-now" grep -qx 'ExecStart=/usr/bin/corvessa --backup-now' "$units/corvessa-backup.service"
check "the service runs once" grep -qx 'Type=oneshot' "$units/corvessa-backup.service"
check "the timer is daily and persistent" \
    grep -qx 'OnCalendar=\*-\*-\* [0-9][0-9]:[0-9][0-9]:00' "$units/corvessa-backup.timer"
check "the timer makes up a missed day" grep -qx 'Persistent=true' "$units/corvessa-backup.timer"
if command -v systemd-analyze >/dev/null; then
    # The service names /usr/bin/corvessa, which need not be installed here: verify a copy that names the extracted one.
    mkdir "$work/units"
    sed "s|/usr/bin/corvessa|$root/usr/bin/corvessa|" "$units/corvessa-backup.service" > "$work/units/corvessa-backup.service"
    cp "$units/corvessa-backup.timer" "$work/units/"
    mkdir -m 700 "$work/runtime"
    check "systemd-analyze verify accepts the units" env XDG_RUNTIME_DIR="$work/runtime" \
        systemd-analyze --user --man=no verify "$work/units/corvessa-backup.timer" "$work/units/corvessa-backup.service"
fi

doc=$root/usr/share/doc/corvessa
check "machine-readable copyright file" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check "the changelog's newest entry is this version" \
    grep -q "^corvessa ($version) " <<< "$(gzip -dc "$doc/changelog.gz" | head -n 1)"
manual=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/corvessa.1.gz" 2>"$work/man.err")
check "the manual page renders without warnings" [ ! -s "$work/man.err" ]
check "the manual page documents --backup-now" grep -q -- '--backup-now' <<< "$manual"

# The packaged program without a display: per-user files in the XDG folders.
program=$root/usr/bin/corvessa
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_CONFIG_HOME -u XDG_STATE_HOME \
    HOME="$work/home" XDG_RUNTIME_DIR="$work" "$@"; }
mkdir "$work/home"
check "--version" [ "$(nodisplay "$program" --version)" = "corvessa $version" ]
set +e
nodisplay "$program" --backup-now > /dev/null 2> "$work/err"
status=$?
set -e
check "--backup-now with no settings exits with 2" [ "$status" -eq 2 ]
check "... naming the settings file in ~/.config/corvessa" \
    grep -q "$work/home/.config/corvessa/AutoOrmitane.dat" "$work/err"
check "--help names the log in ~/.local/state/corvessa" \
    grep -q "$work/home/.local/state/corvessa/AutoOrmitane.log" <<< "$(nodisplay "$program" --help)"

if command -v Xvfb >/dev/null && command -v gio >/dev/null; then
    check "started from the menu entry on an X desktop" bash "$(dirname "$0")/menu_entry.sh" "$root/usr/bin/corvessa"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
