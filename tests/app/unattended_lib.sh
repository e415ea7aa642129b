# Shared by the unattended end-to-end scripts: a work folder cleaned up on exit, a copy of the program in it, a
# settings file written in GBK, and waiting for log lines.

# As root the test moves into a network namespace of its own, with only its loopback interface: its instance then
# has a private abstract socket namespace, so a corvessa running elsewhere on the machine cannot make it a second
# instance, and the stand-in still listens on 127.0.0.1. Sourced with all the script's arguments, which the script
# gets again there.
if [ -z "${CORVESSA_TEST_ISOLATED:-}" ] && unshare -n true 2>/dev/null; then
    CORVESSA_TEST_ISOLATED=1 exec unshare -n bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/app" "$work/runtime"
chmod 700 "$work/runtime"
cp "$1" "$work/app/corvessa"

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/app/AutoOrmitane.log" ] && iconv -f GBK -t UTF-8 "$work/app/AutoOrmitane.log" >&2
    exit 1
}

# write_settings LINE...: the settings file beside the copy, GBK with CR LF line ends.
write_settings() {
    printf '%s\r\n' "$@" | iconv -f UTF-8 -t GBK > "$work/app/AutoOrmitane.dat"
}

# start_app FAKE_START: runs the copy offscreen, in a process group of its own, with its wall clock starting at
# FAKE_START (local time); the monotonic clock stays real, so its timers run at normal speed.
start_app() {
    (cd "$work/app" && FAKETIME_DONT_FAKE_MONOTONIC=1 exec setsid faketime -f "@$1" env LC_ALL=C.UTF-8 \
        QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" ./corvessa) &
    pids+=($!)
}

# log_text: the backup log as UTF-8 (empty when there is none yet).
log_text() {
    [ -f "$work/app/AutoOrmitane.log" ] && iconv -f GBK -t UTF-8 "$work/app/AutoOrmitane.log" | tr -d '\r' || true
}

# wait_for_lines N SECONDS: waits until the log holds N lines.
wait_for_lines() {
    local deadline=$((SECONDS + $2))
    while [ "$(log_text | wc -l)" -lt "$1" ]; do
        [ $SECONDS -lt $deadline ] || fail "expected $1 log lines within $2 s"
        sleep 0.2
    done
}

# start_standin ARGS...: starts the SQL Server stand-in (path in $standin) on a free port with a journal in
# $work/journal, and sets $port.
start_standin() {
    : > "$work/standin.out"
    "$standin" --port 0 --journal "$work/journal" "$@" > "$work/standin.out" &
    pids+=($!)
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/standin.out")
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    fail "the stand-in did not start"
}
