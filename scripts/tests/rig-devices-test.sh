#!/usr/bin/env bash
# Tests that the KELT_VIRTUAL_FTDI lines of vorn-nodesim and scripts/run.sh paste into a shell
# and read back exactly, for folders and values holding apostrophes, blanks and other
# characters a shell treats specially.
#
#   scripts/tests/rig-devices-test.sh PATH-TO-vorn-nodesim
set -euo pipefail
nodesim=$1
# shellcheck source=scripts/rig-devices.sh
. "$(dirname "$0")/../rig-devices.sh"
work=$(mktemp -d)
sim=
trap '[ -z "$sim" ] || kill "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# What a POSIX shell makes of a pasted KELT_VIRTUAL_FTDI=... line.
pasted() {
    line=$1 sh -c 'eval "$line"; printf %s "$KELT_VIRTUAL_FTDI"'
}

# The simulator's own line, for a rig in a folder whose name holds an apostrophe and a blank.
rig="$work/it's a rig"
"$nodesim" --nodes 2 --usb "$rig" --no-udp >"$work/log" 2>&1 &
sim=$!
for _ in $(seq 100); do
    grep -q '^KELT_VIRTUAL_FTDI=' "$work/log" && break
    sleep 0.1
done
expected="Vorn Node Simulator 1#VS000001=$rig/node1.sock;Vorn Node Simulator 2#VS000002=$rig/node2.sock"
line=$(grep '^KELT_VIRTUAL_FTDI=' "$work/log") || { cat "$work/log" >&2; exit 1; }
[ "$(pasted "$line")" = "$expected" ] || fail "the simulator's line pastes as '$(pasted "$line")'"
[ "$(kelt_virtual_ftdi_value "$work/log")" = "$expected" ] ||
    fail "run.sh reads the simulator's line as '$(kelt_virtual_ftdi_value "$work/log")'"
kill "$sim"
wait "$sim" || fail "the simulator did not end cleanly on SIGTERM"
sim=

# The quoting both programs use, and run.sh's reading of it, on values one at a time.
# shellcheck disable=SC1003,SC2016  # the backslashes and dollars are meant literally
values=(
    "plain"
    "A=/tmp/rig/node1.sock;B=/tmp/rig/node2.sock"
    "it's"
    "'"
    "''"
    "ends in '"
    "a'\\''b"
    'back\slash\'
    '$HOME `id` $(id) "double" * ? [x] ~ # ! & ; | < > ( )'
    ""
)
for value in "${values[@]}"; do
    printf 'vorn-nodesim: started\nKELT_VIRTUAL_FTDI=%s\n' "$(kelt_shell_quote "$value")" \
        >"$work/line"
    line=$(grep '^KELT_VIRTUAL_FTDI=' "$work/line")
    [ "$(pasted "$line")" = "$value" ] || fail "[$value] pastes as [$(pasted "$line")]"
    [ "$(kelt_virtual_ftdi_value "$work/line")" = "$value" ] ||
        fail "[$value] reads back as [$(kelt_virtual_ftdi_value "$work/line")]"
done

# Unquoted only where a shell takes the word as it is.
# shellcheck disable=SC2016
for word in build/bin/kelt-cli "/tmp/a b/kelt-cli" "/tmp/it's/kelt-cli" 'a$b'; do
    [ "$(eval "printf %s $(kelt_shell_word "$word")")" = "$word" ] ||
        fail "[$word] as a word: $(kelt_shell_word "$word")"
done
[ "$(kelt_shell_word build/bin/kelt-cli)" = build/bin/kelt-cli ] || fail "a plain word was quoted"

if [ "$failures" -gt 0 ]; then
    exit 1
fi
echo "rig-devices: every line pastes and reads back"
