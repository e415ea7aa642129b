#!/usr/bin/env bash
# The packaged program started from its menu entry on an X desktop, as a menu starts it (GLib's launcher, with the
# package's bin folder first on PATH): its window's class is the entry's StartupWMClass, and its files go to the
# XDG folders of a fresh home.
#   menu_entry.sh ROOT/usr/bin/corvessa      (the package unpacked into ROOT)
source "$(dirname "$0")/../app/x11_lib.sh" "$1"
root=$(dirname "$(dirname "$(dirname "$CORVESSA")")")
start_desktop

export HOME=$WORK/home
mkdir "$HOME"
unset XDG_CONFIG_HOME XDG_STATE_HOME
desktop=$root/usr/share/applications/corvessa.desktop
PATH="$root/usr/bin:$PATH" gio launch "$desktop" >>"$WORK/corvessa.log" 2>&1
check "the window appears" wait_until 20 all_main_windows >/dev/null
window=$(all_main_windows | head -n 1)
pid=$(xprop -id "$window" _NET_WM_PID | awk '{print $3}')
[ -n "$pid" ] && STARTED+=("$pid")
check "it is the packaged program" [ "$(readlink "/proc/$pid/exe")" = "$root/usr/bin/corvessa" ]

class=$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "\(.*\)", "\(.*\)"$/\2/p')
note "WM_CLASS class: $class"
check "StartupWMClass is the window's class" [ "$(sed -n 's/^StartupWMClass=//p' "$desktop")" = "$class" ]

mode() { stat -c %a "$1"; }
check "the per-user folders exist, the owner's only" \
    [ "$(mode "$HOME/.config/corvessa")" = 700 -a "$(mode "$HOME/.local/state/corvessa")" = 700 ]
check "nothing is written beside the program" [ -z "$(ls "$root/usr/bin" | grep -v '^corvessa$')" ]
finish
