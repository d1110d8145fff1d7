#!/usr/bin/env bash
# kelt-cli.exe under wine64, from the folder the zip unpacks to (with an ftd2xx.dll that serves
# three simulated USB nodes, node 2 refusing firmware record 5): every command against the Linux
# vorn-nodesim over UDP (three nodes on 127.0.0.2 to .4, the second refusing record 5) and
# against the USB double, JSON read back, rig uploads through worker processes with one node
# failing, Ctrl-C during readings --watch --csv, bad input. Called by scripts/test-windows.sh
# with the Wine prefix set up and holding the UDP port's lock. Arguments: the native build folder
# (vorn-nodesim) and the x86_64 cross build folder.
set -uo pipefail
native=$1 win=$2
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
dir=$win/cli-test
rm -rf "$dir" && mkdir -p "$dir"
# The program as the zip holds it (scripts/windows-zip.sh), beside the node-serving double.
cp "$win/kelt-cli-windows-x64/"{kelt-cli.exe,VORNDI32.dll,VORNNI32.dll} "$win/node-usb/ftd2xx.dll" \
    "$dir/"
export KELT_TEST_FTDI_NODES=3 KELT_TEST_FTDI_FAULT="2:refuse-record,record=5"
export KELT_TEST_FTDI_LATENCY=16

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# run WANTED_EXIT NAME ARGS...: runs kelt-cli.exe; its output in $out, standard error in $err.
run() {
    local wanted=$1 name=$2
    shift 2
    out=$("$wine" "$dir/kelt-cli.exe" "$@" 2>"$dir/stderr")
    local code=$?
    err=$(cat "$dir/stderr")
    if [ "$code" -ne "$wanted" ]; then
        fail "$name: exit status $code, wanted $wanted; $err"
        return 1
    fi
    echo "ok: $name"
}
# json NAME PYTHON-CONDITION: the last output parsed as JSON (as d) must meet the condition.
json() {
    python3 -c "import json, sys; d = json.loads(sys.stdin.read()); sys.exit(0 if ($2) else 1)" \
        <<<"$out" || fail "$1: $out"
}
# has NAME TEXT: the last output holds TEXT.
has() {
    grep -qF -- "$2" <<<"$out" || fail "$1: no \"$2\" in: $out"
}

# A blank in the file's path: the workers' command lines must quote it.
fud="$dir/firmware files/sample.fud"
mkdir -p "$dir/firmware files"
"$native/bin/vorn-nodesim" --write-firmware "$fud" --records 16 >/dev/null || fail "sample firmware"
sim_log=$dir/nodesim.log
"$native/bin/vorn-nodesim" --nodes 3 --udp 127.0.0.2:17236 \
    --fault refuse-record,record=5,node=2 >"$sim_log" 2>&1 &
sim=$!
for _ in $(seq 100); do
    grep -q 'listening on UDP' "$sim_log" && break
    sleep 0.1
done
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null' EXIT

# ---- Every command over UDP, and over USB through the double
for node in "--net 127.0.0.2" "--port 1"; do
    # shellcheck disable=SC2086
    set -- $node
    run 0 "$node info --json" "$@" info --json &&
        json "info" "d['model_plate'] == '0x4C540005' and d['serial'] and d['firmware']"
    run 0 "$node info" "$@" info && has "info" "Model plate: 0x4C540005"
    run 0 "$node readings --json" "$@" readings --json &&
        json "readings" "len(d['readings']) > 5 and 'time' in d"
    run 0 "$node readings" "$@" readings
    # A label beyond ASCII: UTF-8 on the Unix side, UTF-16 to Windows, bytes of code page 1252
    # to the node; read back as JSON (UTF-8) and as text (the ANSI code page off a console).
    run 0 "$node label" "$@" label "Wärme 4" &&
        if [ "$1" = --net ]; then
            run 0 "$node label --json" "$@" label --json && json "label" "d['label'] == 'Wärme 4'"
            run 0 "$node label" "$@" label &&
                [ "$out" = "$(printf 'W\xe4rme 4\r')" ] || fail "label as code page 1252: $out"
        fi
    run 0 "$node clock --set" "$@" clock --set "2026-03-01 14:05:00" &&
        if [ "$1" = --net ]; then
            run 0 "$node clock --json" "$@" clock --json &&
                json "clock" "d['clock'].startswith('2026-03-01 14:0')"
        fi
    run 0 "$node relay auto" "$@" relay auto
    run 0 "$node relay off" "$@" relay off
    run 0 "$node test 1" "$@" test 1
    run 0 "$node test off" "$@" test off
    run 0 "$node drive" "$@" drive 50 0 25
    run 0 "$node panel --json" "$@" panel --json &&
        json "panel" "len(d['display']) == 2 and len(d['lamps']) == 6"
    run 0 "$node panel" "$@" panel && has "panel" "+--------+"
    run 0 "$node upload --json" "$@" upload "$fud" --json &&
        json "upload" "d['ok'] and d['after']"
    run 0 "$node reset" "$@" reset
done
run 0 "ports --json" ports --json &&
    json "ports" "[p['name'] for p in d['ports']] == ['Vorn Node Simulator %d' % k for k in (1, 2, 3)]"
run 0 "ports" ports && has "ports" "Vorn Node Simulator 3"

# ---- doctor: the driver and its devices, the libraries, the port, the registry
run 1 "doctor --json" doctor --json &&
    json "doctor" "not d['ok'] and {f['item'] for f in d['findings']} >= {'D2XX driver', 'FTDI devices', 'USB library', 'network library', 'UDP port 17236', 'settings'}
        and all(f['ok'] for f in d['findings'] if f['item'] != 'device 1 (Vorn Node Simulator 1)' and not f['item'].startswith('device '))
        and [f for f in d['findings'] if f['item'].startswith('device ') and not f['ok'] and 'latency timer 16 ms' in f['detail'] and 'Latency Timer (msec)' in f['fix']]"
run 1 "doctor" doctor && has "doctor" "PROBLEM  device 2 (Vorn Node Simulator 2): latency timer 16 ms"
KELT_TEST_FTDI_LATENCY=1 run 0 "doctor, latency 1 ms" doctor

# ---- Rig uploads through worker processes, one node failing
run 1 "rig upload over UDP" --net 127.0.0.2,127.0.0.3,127.0.0.4 upload "$fud" --json &&
    json "rig upload over UDP" "[n['ok'] for n in d['nodes']] == [True, False, True] and d['nodes'][1]['message']"
run 1 "rig upload over USB" upload "$fud" --all &&
    has "rig upload over USB" "2 of 3 updated, 1 failed" &&
    has "rig upload over USB" "FAILED"

# ---- Bad input: exit status 2, nothing sent
run 2 "unknown command" frobnicate && true
run 2 "bad address" --net 1.2.3 info
run 2 "bad date" --net 127.0.0.2 clock --set "2026-13-01 00:00:00"
run 2 "drive out of range" --net 127.0.0.2 drive 101 0 0
run 2 "label too long" --net 127.0.0.2 label "$(printf 'x%.0s' $(seq 40))"
run 2 "port that does not exist" --port 9 info
run 1 "the readings log" log --all && grep -qF "not available in this build" <<<"$err" ||
    fail "log: $err"

# ---- Ctrl-C during readings --watch --csv: whole rows, exit status 0
csv=$dir/watch.csv
"$wine" "$dir/kelt-cli.exe" --net 127.0.0.2 readings --watch 0.2 --csv "$csv" >"$dir/watch.out" 2>&1 &
watcher=$!
for _ in $(seq 300); do
    [ -f "$csv" ] && [ "$(wc -l <"$csv")" -ge 4 ] && break
    sleep 0.1
done
kill -INT "$watcher"
wait "$watcher"
code=$?
[ "$code" -eq 0 ] || fail "Ctrl-C: exit status $code; $(cat "$dir/watch.out")"
python3 - "$csv" <<'PY' || fail "Ctrl-C: rows not whole: $(cat "$csv")"
import sys
data = open(sys.argv[1], newline="").read()
rows = data.splitlines()
assert data.endswith("\n") and len(rows) >= 4, data
assert len({row.count(",") for row in rows}) == 1, rows
PY
echo "ok: Ctrl-C during readings --watch --csv"

echo "kelt-cli under Wine: $failures failures"
[ "$failures" -eq 0 ]
