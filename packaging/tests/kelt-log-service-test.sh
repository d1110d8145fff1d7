#!/usr/bin/env bash
# Tests the stop of a packaged logging unit (kelt-log.service, kelt-serve.service): its own
# ExecStart command, with the build's kelt-cli, logs a simulated rig of two nodes, then stops as KillMode=mixed stops it (SIGTERM to
# the main process only); no node may be logged as unplugged for the stop. For comparison it
# shows what systemd's default kill mode (SIGTERM to every process of the unit) does.
#
#   packaging/tests/kelt-log-service-test.sh UNIT-FILE KELT-CLI VORN-NODESIM
set -euo pipefail
unit=$1
cli=$2
nodesim=$3
work=$(mktemp -d)
sim=
logger=
cleanup() {
    for pid in $logger $sim; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

grep -qx 'KillMode=mixed' "$unit" || fail "$unit does not say KillMode=mixed"

# The unit's command line, with the build's kelt-cli in place of the installed one.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a words <<<"$exec_start"
[ "${words[0]}" = /usr/bin/kelt-cli ] || fail "ExecStart runs ${words[0]}, not /usr/bin/kelt-cli"
words[0]=$cli
if [ "${words[1]}" = serve ]; then
    # A port of the system's choice, and the token it makes in a folder of this test.
    words+=(--listen 127.0.0.1:0)
    export XDG_RUNTIME_DIR=$work
fi

"$nodesim" --nodes 2 --usb "$work/rig" --no-udp >"$work/nodesim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do
    grep -q '^KELT_VIRTUAL_FTDI=' "$work/nodesim.log" && break
    sleep 0.1
done
line=$(grep '^KELT_VIRTUAL_FTDI=' "$work/nodesim.log") || fail "no rig: $(cat "$work/nodesim.log")"
eval "export $line"

# Runs the unit's command with its own data folder ($1) until each node has a few samples.
start_logger() {
    mkdir -p "$1"
    XDG_DATA_HOME=$1 XDG_CONFIG_HOME=$1 "${words[@]}" >"$1/out.log" 2>&1 &
    logger=$!
    db="$1/Vorn Ltd/Kelt/readings.db"
    for _ in $(seq 300); do
        kill -0 "$logger" 2>/dev/null || fail "the logger ended early: $(cat "$1/out.log")"
        if [ -f "$db" ] && [ "$(sqlite3 "$db" \
            'SELECT count(*) FROM (SELECT node FROM samples GROUP BY node HAVING count(*) >= 3)' \
            2>/dev/null)" = 2 ]; then
            return 0
        fi
        sleep 0.1
    done
    fail "no samples of both nodes within 30 s: $(cat "$1/out.log")"
}

# Its workers: the logger's children.
workers_of() {
    ps -o pid= --ppid "$1" | tr -d ' '
}

# Waits for the logger's end; its exit status.
stopped() {
    local status=0
    for _ in $(seq 200); do
        kill -0 "$logger" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$logger" 2>/dev/null && fail "the logger did not end within 20 s of SIGTERM"
    wait "$logger" || status=$?
    logger=
    return "$status"
}

unplugs() {
    sqlite3 "$1/Vorn Ltd/Kelt/readings.db" "SELECT count(*) FROM events WHERE kind = 'unplugged'"
}

# KillMode=mixed: SIGTERM to the main process; the writer stops its workers itself.
start_logger "$work/mixed"
mapfile -t workers < <(workers_of "$logger")
[ "${#workers[@]}" = 2 ] || fail "the logger has ${#workers[@]} workers, not one per node"
kill -TERM "$logger"
stopped || fail "the logger ended with status $? on SIGTERM"
for pid in "${workers[@]}"; do
    ! kill -0 "$pid" 2>/dev/null || fail "worker $pid outlived the logger"
done
[ "$(unplugs "$work/mixed")" = 0 ] ||
    fail "a stop logged nodes as unplugged: $(sqlite3 "$work/mixed/Vorn Ltd/Kelt/readings.db" \
        'SELECT kind, detail FROM events')"

# systemd's default (control-group) signals the workers too. Whether the logger sees them end
# before its own SIGTERM is a race; here the workers are a moment ahead, as when the logger is
# busy committing. Shown, not checked: this is what KillMode=mixed avoids.
start_logger "$work/default"
mapfile -t workers < <(workers_of "$logger")
kill -TERM "${workers[@]}"
sleep 0.3
kill -TERM "$logger"
stopped || true
echo "kelt-log-service: with KillMode=mixed a stop logged no unplug; signalling the workers too" \
    "logged $(unplugs "$work/default") false unplug event(s):"
sqlite3 "$work/default/Vorn Ltd/Kelt/readings.db" "SELECT '  ' || kind || ': ' || detail FROM events"
