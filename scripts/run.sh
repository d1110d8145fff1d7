#!/usr/bin/env bash
# Builds Kelt and starts it. With no Vorn node attached, kelt talks to the bundled node
# simulator on a virtual FTDI device.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

sock="${XDG_RUNTIME_DIR:-/tmp}/kelt-nodesim-$$.sock"
build/bin/vorn-nodesim --usb "$sock" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; rm -f "$sock"' EXIT
export KELT_VIRTUAL_FTDI="Vorn Node Simulator=$sock"

if [ ! -x build/bin/kelt ]; then
    echo "The simulator is running on $sock; build/bin/kelt is not built yet." >&2
    wait "$sim"
    exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found. kelt is a desktop program; on a machine without a display run it" >&2
    echo "under a virtual one:  xvfb-run -a make run" >&2
    exit 1
fi
build/bin/kelt
