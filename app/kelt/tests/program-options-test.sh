#!/usr/bin/env bash
# Tests that kelt answers --version and --help at once with exit status 0: printed to standard
# output, before any window, settings or single-instance check (a kelt that starts runs on).
# Usage: program-options-test.sh KELT BUILD_SETTINGS_H
set -uo pipefail
kelt=$1
settings=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

part() { sed -n "s/.*kVersion$1 = \([0-9]*\);.*/\1/p" "$settings"; }
version="kelt $(part Major).$(part Minor).$(part Revision)"

export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config KELT_VIRTUAL_FTDI=

failed=0
fail() {
    echo "FAIL ($1): $2" >&2
    failed=1
}

# arguments | a line standard output must hold (grep -x -F)
cases=(
    "--version|$version"
    "--help|Usage: kelt [OPTION]..."
    "--help|  --about      print the program's and the USB link library's versions, as the About"
    "--help|  --version    print the program's version and end"
    "--help|  -platform NAME[:OPTIONS]   the platform plug-in (xcb, wayland, offscreen, ...)"
    "-platform offscreen --version|$version"
    "--version --about|$version"
)
for entry in "${cases[@]}"; do
    args=${entry%%|*}
    line=${entry#*|}
    # shellcheck disable=SC2086 # the arguments are words
    timeout 10 "$kelt" $args >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" -eq 124 ]; then
        fail "$args" "still running after 10 s: it started instead of answering"
        continue
    fi
    [ "$status" -eq 0 ] || fail "$args" "exit status $status: $(cat "$work/err")"
    grep -qxF -- "$line" "$work/out" || fail "$args" "no line '$line' in: $(cat "$work/out")"
    [ ! -s "$work/err" ] || fail "$args" "standard error: $(cat "$work/err")"
    [ ! -e "$XDG_CONFIG_HOME" ] || fail "$args" "settings were made: $(find "$XDG_CONFIG_HOME")"
done
if [ "$(timeout 10 "$kelt" --version)" != "$version" ]; then
    fail "--version" "more than the one line '$version'"
fi
exit $failed
