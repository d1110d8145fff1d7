#!/usr/bin/env bash
# kelt-cli.exe's texts in the code page of where they go, under wine64: the degree sign of the
# readings, of port names (the ftd2xx.dll double names its devices "Rig °") in `ports`, the rig
# upload's lines and summary, and of an upload's failure, checked byte for byte: to a file or pipe
# in the ANSI code page (1252: 0xB0), to a console in its code page after `chcp` (850: 0xF8;
# 1252: 0xB0); JSON always UTF-8 (0xC2 0xB0). Called by scripts/test-windows.sh with the Wine
# prefix set up (its locale fixes the ANSI code page at 1252). Arguments: the native build
# folder (vorn-nodesim, for the firmware file) and the x86_64 cross build folder.
set -uo pipefail
native=$(realpath "$1") win=$2
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
dir=$win/codepage-test
rm -rf "$dir" && mkdir -p "$dir"
cp "$win/kelt-cli-windows-x64/"{kelt-cli.exe,VORNDI32.dll,VORNNI32.dll} "$win/node-usb/ftd2xx.dll" \
    "$dir/"
"$native/bin/vorn-nodesim" --write-firmware "$dir/fw.fud" --records 8 >/dev/null || exit 1
# From the program's folder, with relative paths: a path that starts with "/" is an option on
# Windows, and cmd takes no quotes here.
cd "$dir" || exit 1
dir=.
export KELT_TEST_FTDI_NODES=3 KELT_TEST_FTDI_FAULT="2:refuse-record,record=5"
export KELT_TEST_FTDI_NAME="Rig °"
fud=fw.fud
gone=N°5/gone.fud

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# piped WANTED NAME ARGS...: runs kelt-cli.exe with standard output and error to files
# ($dir/out, $dir/err).
piped() {
    local wanted=$1 name=$2
    shift 2
    "$wine" "$dir/kelt-cli.exe" "$@" >"$dir/out" 2>"$dir/err"
    local code=$?
    [ "$code" -eq "$wanted" ] || fail "$name: exit status $code, wanted $wanted"
}

# console CODEPAGE WANTED NAME ARGS...: runs kelt-cli.exe in a console (Wine's, on a
# pseudo-terminal) whose code page `chcp` set; what the console got from both streams into
# $dir/out as the bytes the program wrote. Wine's C run time hands each byte written to a console
# on as the character of that number (0xF8 as U+00F8), so the terminal's text read back as
# Latin-1, cursor sequences taken out, is those bytes.
console() {
    local page=$1 wanted=$2 name=$3
    shift 3
    script -qec "stty cols 300 rows 50; \"$wine\" cmd /c 'chcp $page >nul & kelt-cli.exe $*'" \
        /dev/null >"$dir/terminal" 2>&1 </dev/null
    local code=$?
    [ "$code" -eq "$wanted" ] || fail "$name (code page $page): exit status $code, wanted $wanted"
    python3 - "$dir/terminal" "$dir/out" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
data = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), data)
data = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data)
open(sys.argv[2], "wb").write(data.decode("utf-8", "replace").encode("latin-1", "replace"))
PY
}

# holds NAME FILE TEXT... [--not TEXT...]: the file holds each TEXT (bytes, printf escapes) and
# none of those after --not.
holds() {
    local name=$1 file=$2
    shift 2
    local args=()
    for text in "$@"; do
        if [ "$text" = --not ]; then
            args+=(--not)
        else
            args+=("$(printf "$text")")
        fi
    done
    python3 - "$file" "${args[@]}" <<'PY' || {
import os, sys
data = open(sys.argv[1], "rb").read()
present = True
for arg in sys.argv[2:]:
    if arg == "--not":
        present = False
        continue
    if (os.fsencode(arg) in data) != present:
        print(("missing: " if present else "unwanted: ") + repr(os.fsencode(arg)))
        sys.exit(1)
PY
        fail "$name: $(od -c "$file" | head -12)"
        return
    }
    echo "ok: $name"
}

# ---- To files and pipes: the ANSI code page, 1252
piped 0 "ports" ports
holds "ports, piped" "$dir/out" ' 1  Rig \xb0 1' ' 3  Rig \xb0 3\r\n' --not '\xc2'
piped 0 "readings" --port 1 readings
holds "readings, piped" "$dir/out" 'Circuit:       ' ' \xb0C\r\n' --not '\xc2'
piped 1 "rig upload" upload "$fud" --all
holds "rig upload, piped" "$dir/out" 'USB 2 (Rig \xb0 2)  FAILED' '\r\nUSB 3 (Rig \xb0 3)  2.3.7' \
    '2 of 3 updated, 1 failed' --not '\xc2'
piped 0 "rig dry run" upload "$fud" --all --dry-run
holds "rig dry run, piped" "$dir/out" '  USB 1 (Rig \xb0 1)\r\n' --not '\xc2'
piped 2 "missing firmware" --port 1 upload "$gone"
holds "missing firmware, piped" "$dir/err" 'no such firmware file: ' 'N\xb05/gone.fud' --not '\xc2'
# JSON stays UTF-8
piped 0 "ports --json" ports --json
holds "ports --json, piped" "$dir/out" '"Rig \xc2\xb0 1"'
piped 0 "readings --json" --port 1 readings --json
holds "readings --json, piped" "$dir/out" '"\xc2\xb0C"'
piped 1 "rig upload --json" upload "$fud" --all --json
holds "rig upload --json, piped" "$dir/out" '"USB 2 (Rig \xc2\xb0 2)"'

# ---- To a console: its code page
console 850 0 "ports" ports
holds "ports, code page 850" "$dir/out" ' 1  Rig \xf8 1' --not '\xb0'
console 850 0 "readings" --port 1 readings
holds "readings, code page 850" "$dir/out" ' \xf8C' --not '\xb0'
console 850 1 "rig upload" upload "$fud" --all
holds "rig upload, code page 850" "$dir/out" 'USB 2 (Rig \xf8 2)  FAILED' '2 of 3 updated, 1 failed' \
    --not '\xb0'
console 850 2 "missing firmware" --port 1 upload "$gone"
holds "missing firmware, code page 850" "$dir/out" 'no such firmware file: ' 'N\xf85/gone.fud' --not '\xb0'
console 850 0 "ports --json" ports --json
holds "ports --json, code page 850" "$dir/out" '"Rig \xc2\xb0 1"' --not '\xf8'
console 1252 0 "readings" --port 1 readings
holds "readings, code page 1252" "$dir/out" ' \xb0C' --not '\xc2' --not '\xf8'
console 1252 0 "ports" ports
holds "ports, code page 1252" "$dir/out" ' 1  Rig \xb0 1' --not '\xc2'

echo "kelt-cli code pages under Wine: $failures failures"
[ "$failures" -eq 0 ]
