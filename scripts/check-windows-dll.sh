#!/usr/bin/env bash
# Checks a cross-built link library DLL: exactly the ten undecorated exports of its prefix, the
# system's standard calling convention on 32-bit Windows (each symbol carries its argument
# bytes, _VDI_Command@8), and imports only from the system's DLLs (and ftd2xx.dll for VDI_).
# Usage: scripts/check-windows-dll.sh DLL PREFIX i686|x86_64
set -euo pipefail

dll=$1 prefix=$2 arch=$3
tools=${arch}-w64-mingw32

# Export name and its argument bytes on 32-bit Windows.
exports=(Command:8 FreePort:0 LastError:8 OpenPort:4 PortCount:0 PortName:12 ProgState:0
         Reprogram:4 Reset:0 Version:8)
allowed="KERNEL32.dll msvcrt.dll USER32.dll WS2_32.dll ADVAPI32.dll"
if [ "$prefix" = VDI_ ]; then
    allowed="$allowed ftd2xx.dll"
fi

problems=()
dump=$("${tools}-objdump" -p "$dll")

expected=$(for e in "${exports[@]}"; do echo "${prefix}${e%%:*}"; done | sort)
# The name table: lines "\t[   3] VDI_OpenPort" (the address table's lines carry "+base").
found=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]\+\([^[:space:]]\+\)$/\1/p' | sort)
if [ "$found" != "$expected" ]; then
    problems+=("exports are not the ten ${prefix} names: $(echo $found)")
fi

while read -r name; do
    ok=0
    for a in $allowed; do
        if [ "${name,,}" = "${a,,}" ]; then ok=1; fi
    done
    if ((!ok)); then
        problems+=("imports from $name")
    fi
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")

if [ "$arch" = i686 ]; then
    symbols=$("${tools}-nm" "$dll")
    for e in "${exports[@]}"; do
        name=${prefix}${e%%:*} bytes=${e##*:}
        if ! grep -q " T _${name}@${bytes}\$" <<<"$symbols"; then
            problems+=("${name} is not __stdcall with ${bytes} argument bytes")
        fi
    done
fi

if ((${#problems[@]})); then
    for p in "${problems[@]}"; do
        echo "$dll: $p" >&2
    done
    exit 1
fi
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr '\n' ' ')
echo "$dll: the ten ${prefix} exports$([ "$arch" = i686 ] && echo ', __stdcall'); imports ${imports% }"
