#!/usr/bin/env bash
# Builds Kelt and starts it against the bundled node simulator on a virtual FTDI device and on
# UDP 127.0.0.2:17236, the way to try kelt (either link) with no Vorn node attached. With a real
# node, start build/bin/kelt itself.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found. kelt is a desktop program; on a machine without a display run it" >&2
    echo "under a virtual one:  xvfb-run -a make run" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelt-run.XXXXXX")
sock="$work/node.sock"
# The simulator serves USB only (and says so) when UDP 127.0.0.2:17236 is taken.
build/bin/vorn-nodesim --usb "$sock" >"$work/nodesim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT

# Wait for the simulator's "listening" line before kelt looks for ports.
for _ in $(seq 100); do
    grep -q listening "$work/nodesim.log" 2>/dev/null && break
    kill -0 "$sim" 2>/dev/null || { cat "$work/nodesim.log" >&2; exit 1; }
    sleep 0.1
done
cat "$work/nodesim.log"
if grep -q 'UDP 127.0.0.2:17236' "$work/nodesim.log"; then
    echo "Network node: enter 127.0.0.2 as the network node's address in the connection settings."
fi
export KELT_VIRTUAL_FTDI="Vorn Node Simulator=$sock"

# The simulator session keeps its own settings, apart from the user's real ones. On the first
# run they name the simulator as the last port and turn on Auto Connect, so kelt opens connected.
export XDG_CONFIG_HOME="$PWD/build/run-config"
settings="$XDG_CONFIG_HOME/Vorn Ltd/Kelt.reg"
if [ ! -f "$settings" ]; then
    mkdir -p "$(dirname "$settings")"
    printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
        '[HKEY_CURRENT_USER\Software\Vorn Ltd\Kelt]' \
        '"NodeUsed"="Vorn Node Simulator"' \
        '"Menu_Option_AutoConnect"=hex:01' >"$settings"
fi

build/bin/kelt
