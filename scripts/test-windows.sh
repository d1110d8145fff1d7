#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the link libraries and the program core
# with mingw-w64 for x86_64 and i686, checks the DLLs' exports and imports, and runs the x86_64
# tests under wine64 (32-bit code cannot run here), the network library against the Linux
# vorn-nodesim on 127.0.0.2:17236; makes kelt-cli's zip for either architecture, checks its
# executables' imports and runs kelt-cli.exe from it (scripts/test-windows-cli.sh, and
# scripts/test-windows-codepage.sh for its texts in code pages other than UTF-8). Build
# folders: build-win64, build-win32; the Wine prefix is made inside build-win64 on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
jobs=$(nproc)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

core=(VORNDI32 VORNNI32 kelt_core kelt_nodes kelt_controller kelt_readings kelt-cli)
# The tests that make sense on Windows: the link core's, the network transport's over a scripted
# kit, the byte, text and error helpers', the controller model's, and the Windows ones.
tests=(linkcore_tests linkcore_reprog_tests netlink_tests app_core_tests app_controller_tests
       app_readings_tests
       usblink_windows_tests netlink_windows_tests app_core_windows_tests app_nodes_windows_tests)
# Built for the tests but not run by ctest: the ftd2xx.dll that serves simulated nodes.
helpers=(ftd2xx_node_double)

result=0
cross_build() {
    local dir=$1 arch=$2; shift 2
    echo "=== ${dir}: configure and build (mingw-w64 ${arch})"
    cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli \
        -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${arch}.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELT_WARNINGS_AS_ERRORS=ON -DKELT_WITH_GUI=OFF -DKELT_WITH_BENCH=OFF \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" >/dev/null
    cmake --build "$dir" -j "$jobs" --target "$@"
    scripts/check-windows-dll.sh "$dir/bin/VORNDI32.dll" VDI_ "$arch" || result=1
    scripts/check-windows-dll.sh "$dir/bin/VORNNI32.dll" VNI_ "$arch" || result=1
    scripts/windows-zip.sh "$dir" "$arch" || result=1
}

cross_build build-win32 i686 "${core[@]}"
cross_build build-win64 x86_64 "${core[@]}" "${tests[@]}" "${helpers[@]}"

# The simulator runs on the Linux side, from a native build (make test: the Release one).
native=${KELT_NODESIM_BUILD:-build}
if [ ! -f "$native/CMakeCache.txt" ]; then
    cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j "$jobs" --target vorn-nodesim

export WINEPREFIX=$PWD/build-win64/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# The Windows locale (and so the ANSI code page, 1252) follows the Unix one: keep it fixed.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "=== Wine: making the prefix"
    boot_started=$(date +%s)
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
    echo "(prefix made in $(($(date +%s) - boot_started)) s)"
fi

# Runs the x86_64 tests with vorn-nodesim serving UDP; called holding the UDP port's lock.
run_wine_tests() {
    local log=build-win64/nodesim.log sim=0 result=0
    "$native/bin/vorn-nodesim" --udp 127.0.0.2:17236 >"$log" 2>&1 &
    sim=$!
    for _ in $(seq 100); do
        grep -q 'listening on' "$log" && break
        sleep 0.1
    done
    if ! grep -q 'listening on UDP' "$log"; then
        cat "$log" >&2
        kill "$sim" 2>/dev/null || true
        return 1
    fi
    local names
    names=$(IFS='|'; echo "${tests[*]}")
    (cd build-win64 && ctest -j "$jobs" -R "^(${names})\$" --output-on-failure --timeout 300) || result=1
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    return $result
}

echo "=== build-win64: tests under wine64"
flock /tmp/kelt-udp17236.lock bash -c \
    "$(declare -p tests jobs native); $(declare -f run_wine_tests); run_wine_tests" ||
    result=1
echo "=== build-win64: kelt-cli.exe under wine64"
cli_started=$(date +%s)
flock /tmp/kelt-udp17236.lock scripts/test-windows-cli.sh "$native" build-win64 || result=1
echo "(kelt-cli.exe tests: $(($(date +%s) - cli_started)) s)"
echo "=== build-win64: kelt-cli.exe's code pages under wine64"
scripts/test-windows-codepage.sh "$native" build-win64 || result=1
"$wineserver" -k 2>/dev/null || true

echo "=== Windows stage: $(($(date +%s) - started)) s"
exit $result
