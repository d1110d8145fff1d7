#!/usr/bin/env bash
# Makes the zip for Windows users from a cross build: kelt-cli.exe, VORNDI32.dll, VORNNI32.dll
# (stripped) and README.txt, then checks the imports of every executable in it, read back from
# the zip: system DLLs only, and ftd2xx.dll for VORNDI32.dll (the C++ run time is linked in).
# Usage: scripts/windows-zip.sh BUILD-DIR i686|x86_64   (writes BUILD-DIR/kelt-cli-windows-ARCH.zip)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1 arch=$2
tools=${arch}-w64-mingw32
name=kelt-cli-windows-$([ "$arch" = i686 ] && echo x86 || echo x64)
stage=$build/$name
zip=$build/$name.zip
rm -rf "$stage" "$zip"
mkdir -p "$stage"
for f in kelt-cli.exe VORNDI32.dll VORNNI32.dll; do
    "${tools}-strip" -o "$stage/$f" "$build/bin/$f"
done
cat >"$stage/README.txt" <<'TXT'
kelt-cli for Windows
====================

kelt-cli does every job of Kelt with a Vorn node from the command line: the ports, a node's
identity, readings, label, clock, relay, module test, drive, front panel, reset and firmware
uploads, of one node or of a whole rig.

Keep the three files together in one folder: kelt-cli.exe loads VORNDI32.dll (USB) and
VORNNI32.dll (network) from its own folder only. USB nodes need FTDI's D2XX driver
(ftd2xx.dll, installed with FTDI's driver package).

    kelt-cli ports                         the USB ports and the one used last
    kelt-cli --port 1 info --json          model, serial, firmware, build, unique id
    kelt-cli --net 192.168.1.40 readings   a node on the network
    kelt-cli readings --watch 5 --csv truss.csv    until Ctrl-C, whole rows only
    kelt-cli upload tor4.fud --all         every attached USB node, in parallel
    kelt-cli doctor                        what stands between you and a node

Every command has --help. The exit status is 0 when done, 1 for a node or link failure and 2
for bad input.

doctor checks the D2XX driver (where ftd2xx.dll was found, its version), the devices it lists
and each chip's latency timer, both link libraries, the local UDP port 17236 that the network
library binds, and the settings in the registry (HKEY_CURRENT_USER\Software\Vorn Ltd\Kelt).
A latency timer above 1 ms makes every short reply wait: in the Device Manager, under
"Ports (COM & LPT)", open the properties of the node's "USB Serial Port (COMn)", and in
"Port Settings", "Advanced...", set "Latency Timer (msec)" to 1; confirm with OK and plug the
node in again.

The readings log (log, log-export, nodes) and info or readings of a set of nodes are not in
this build.
TXT
# Windows line ends for the text file.
sed -i 's/$/\r/' "$stage/README.txt"
(cd "$build" && zip -q -r -X "$name.zip" "$name")

# The check reads the executables back out of the zip.
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
unzip -q "$zip" -d "$check"
system="KERNEL32.dll msvcrt.dll USER32.dll WS2_32.dll ADVAPI32.dll SHELL32.dll VERSION.dll"
problems=0
for f in kelt-cli.exe VORNDI32.dll VORNNI32.dll README.txt; do
    [ -f "$check/$name/$f" ] || { echo "$zip: no $f" >&2; problems=1; }
done
for f in kelt-cli.exe VORNDI32.dll VORNNI32.dll; do
    allowed=$system
    [ "$f" = VORNDI32.dll ] && allowed="$allowed ftd2xx.dll"
    imports=$("${tools}-objdump" -p "$check/$name/$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
    for dll in $imports; do
        if ! grep -qiw -- "$dll" <<<"$allowed"; then
            echo "$zip: $f imports from $dll" >&2
            problems=1
        fi
    done
    echo "$zip: $f imports $(echo $imports)"
done
exit $problems
