#!/usr/bin/env bash
# Builds Kelt and starts it against a simulated rig: three lamp controllers and a dimmer, each on
# a virtual FTDI device and on UDP 127.0.0.2 to 127.0.0.5, with two sample firmware files in the
# run folder (build/run). The way to try kelt, both links and kelt-cli with no Vorn node
# attached; with a real node, start build/bin/kelt itself.
#
#   scripts/run.sh [--prepare]   --prepare: set up the run folder and settings, start nothing
#
# KELT_BUILD (default build), KELT_RUN_DIR (default $KELT_BUILD/run) and KELT_RUN_CONFIG (default
# $KELT_BUILD/run-config) move the build, the run folder and the settings (the GUI tests prepare
# a run of their own this way).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELT_BUILD:-$PWD/build}
# shellcheck source=scripts/rig-devices.sh
. scripts/rig-devices.sh

prepare_only=false
if [ "${1:-}" = "--prepare" ]; then
    prepare_only=true
fi

if ! $prepare_only; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # Only what the run uses; make test builds the tests, make bench the benchmarks.
    cmake --build "$build" -j "$(nproc)" --target kelt kelt-cli vorn-nodesim VORNDI32 VORNNI32
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "No display found. kelt is a desktop program; on a machine without a display run it" >&2
        echo "under a virtual one:  xvfb-run -a make run" >&2
        exit 1
    fi
fi

# The run folder keeps the sample files and the simulator's log between runs.
run=${KELT_RUN_DIR:-$build/run}
mkdir -p "$run"
good="$run/sample-2.4.0.FUD"
refused="$run/sample-refused.FUD"
"$build/bin/vorn-nodesim" --write-firmware "$good" --firmware-version 2.4.0 --records 200 >/dev/null
"$build/bin/vorn-nodesim" --write-firmware "$refused" --firmware-version 2.4.1 --records 200 --refused >/dev/null

# The simulator session keeps its own settings, apart from the user's real ones. Every run names
# the rig's first node as the last port, turns on Auto Connect (so kelt opens connected) and
# makes the run folder the upload window's starting folder; other settings are kept.
export XDG_CONFIG_HOME=${KELT_RUN_CONFIG:-$build/run-config}
settings="$XDG_CONFIG_HOME/Vorn Ltd/Kelt.reg"
mkdir -p "$(dirname "$settings")"
section='[HKEY_CURRENT_USER\Software\Vorn Ltd\Kelt]'
folder_value=${run//\\/\\\\}
folder_value=${folder_value//\"/\\\"}
ours=$(printf '%s\r\n' '"NodeUsed"="Vorn Node Simulator 1"' '"Menu_Option_AutoConnect"=hex:01' \
    "\"FlashDir\"=\"$folder_value\"")
ours=${ours%$'\r'}
if [ -f "$settings" ] && grep -qF "$section" "$settings"; then
    # Our values go right after the section line, the old ones of the same names are dropped.
    SECTION="$section" OURS="$ours" awk '
        BEGIN { section = ENVIRON["SECTION"]; ours = ENVIRON["OURS"] }
        { line = $0; sub(/\r$/, "", line) }
        line ~ /^"(NodeUsed|Menu_Option_AutoConnect|FlashDir)"=/ { next }
        { print }
        line == section { printf "%s\r\n", ours }
    ' "$settings" >"$settings.new"
    mv "$settings.new" "$settings"
else
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' "$section" "$ours" '' >"$settings"
fi
if $prepare_only; then
    echo "$run"
    exit 0
fi

# The rig's sockets live in a short temporary folder (socket paths are limited in length).
sockets=$(mktemp -d "${TMPDIR:-/tmp}/kelt-rig.XXXXXX")
log="$run/nodesim.log"
# UDP addresses already taken (another simulator) leave those nodes on USB only, with a warning.
"$build/bin/vorn-nodesim" --nodes 4 --model dimmer,node=4 --usb "$sockets" \
    --control "$sockets/control.sock" >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$sockets"' EXIT

# Wait for the simulator's listing before kelt looks for ports.
for _ in $(seq 100); do
    grep -q '^KELT_VIRTUAL_FTDI=' "$log" 2>/dev/null && break
    kill -0 "$sim" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
done
cat "$log"
devices=$(kelt_virtual_ftdi_value "$log")
export KELT_VIRTUAL_FTDI="$devices"

echo
echo "Upload window: Upload Firmware opens in $run; choose $(basename "$good") (the node then reports 2.4.0) or $(basename "$refused") (refused half-way)."
if grep -q 'UDP 127.0.0.2' "$log"; then
    echo "Network node: in Settings, enter 127.0.0.2 (to 127.0.0.5 for the others) as the network node's address."
else
    echo "Network node: UDP 127.0.0.2 was taken, so this rig serves USB only (see $log)."
fi
echo "Whole rig: KELT_VIRTUAL_FTDI=$(kelt_shell_quote "$devices")" \
    "$(kelt_shell_word "${build#"$PWD"/}/bin/kelt-cli") upload $(kelt_shell_word "${good#"$PWD"/}") --all"
echo "Steer the rig: $(kelt_shell_word "${build#"$PWD"/}/bin/vorn-nodesim") ctl" \
    "$(kelt_shell_word "$sockets/control.sock") unplug 2 (then plug 2; set 3 circuit 85; clear 3; list; help)."

# The rig in a browser: serve logs it into the run folder and serves the dashboard. Its token (for
# writes: labels, relays, updates) is made at each start in a file of the run folder's own.
export XDG_RUNTIME_DIR="$run/runtime"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
serve_port=${KELT_SERVE_PORT:-8736}
"$build/bin/kelt-cli" serve --all --db "$run/readings.db" --listen "127.0.0.1:$serve_port" \
    >"$run/serve.log" 2>&1 &
serve=$!
trap 'kill "$serve" "$sim" 2>/dev/null || true; wait "$serve" "$sim" 2>/dev/null || true; rm -rf "$sockets"' EXIT
for _ in $(seq 100); do
    grep -q 'serving http' "$run/serve.log" 2>/dev/null && break
    kill -0 "$serve" 2>/dev/null || break
    sleep 0.1
done
if grep -q 'serving http' "$run/serve.log" 2>/dev/null; then
    echo "Dashboard: http://127.0.0.1:$serve_port/ (writes need the token in $XDG_RUNTIME_DIR/kelt/serve-$serve_port.token; metrics at /metrics; log in $run/serve.log)."
else
    echo "Dashboard: not started (see $run/serve.log; KELT_SERVE_PORT=N make run takes another port)."
fi
echo

"$build/bin/kelt" &
kelt=$!
# This terminal steers the rig while kelt runs: each line is a simulator command.
if [ -t 0 ]; then
    echo "Type rig commands here (unplug 2, plug 2, set 3 circuit 85, clear 3, list, help); closing kelt ends the run."
    while kill -0 "$kelt" 2>/dev/null; do
        status=0
        read -r -t 1 -a words || status=$?
        if [ "$status" -gt 128 ]; then
            continue  # no line yet: look at kelt again
        fi
        if [ "${#words[@]}" -gt 0 ]; then
            "$build/bin/vorn-nodesim" ctl "$sockets/control.sock" "${words[@]}" || true
        fi
        [ "$status" -eq 0 ] || break  # end of input
    done
fi
wait "$kelt"
