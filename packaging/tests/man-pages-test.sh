#!/usr/bin/env bash
# Tests the manual pages made from the programs' --help: each example and each subcommand on a
# line of its own, an option's description apart from its heading, the environment and files
# of kelt-cli, and no complaint of groff.
#
#   packaging/tests/man-pages-test.sh PAGE-FOLDER KELT-CLI VORN-NODESIM
set -euo pipefail
pages=$1
cli=$2
nodesim=$3
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The page as text, wide enough that no line of it wraps, each line without its indent.
render() {
    MANWIDTH=250 man -E UTF-8 -l "$pages/$1.1" 2>/dev/null | col -bx | sed 's/^ *//; s/ *$//'
}

# The lines of --help after the heading $2 up to the next empty line, without their indent.
help_block() {
    "$1" --help | sed -n "/^$2:\$/,/^\$/p" | sed '1d; /^$/d; s/^ *//'
}

for page in kelt-cli vorn-nodesim; do
    [ -f "$pages/$page.1" ] || { fail "no page $pages/$page.1 (build the target kelt_packaging_files)"; continue; }
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$pages/$page.1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page(1): groff warns: $warnings"
done

nodesim_page=$(render vorn-nodesim)
cli_page=$(render kelt-cli)

# Each example of --help on a line of its own in the page's EXAMPLES.
examples=$(sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' <<<"$nodesim_page")
[ -n "$examples" ] || fail "vorn-nodesim(1) has no EXAMPLES"
while IFS= read -r example; do
    grep -qxF -- "$example" <<<"$examples" || fail "vorn-nodesim(1): no example line '$example'"
done < <(help_block "$nodesim" Examples)

# Option headings stand alone, their descriptions on the lines after them.
for heading in "--write-firmware FILE" "--firmware-version A.B.C" "--version"; do
    grep -qxF -- "$heading" <<<"$nodesim_page" || fail "vorn-nodesim(1): no heading '$heading'"
done

# kelt-cli: each subcommand with its line, the environment and the files.
while IFS= read -r entry; do
    command=${entry%% *}
    what=${entry#"$command"}
    what=${what#"${what%%[! ]*}"}
    grep -qE -- "^$command( |\$)" <<<"$cli_page" || fail "kelt-cli(1): no subcommand line for $command"
    grep -qF -- "$what" <<<"$cli_page" || fail "kelt-cli(1): $command without '$what'"
done < <(help_block "$cli" Subcommands)
for section in ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$cli_page" || fail "kelt-cli(1) has no $section section"
done
# shellcheck disable=SC2016  # the file's name as the page writes it
for item in KELT_VIRTUAL_FTDI KELT_FTDI_LATENCY_MS XDG_DATA_HOME XDG_CONFIG_HOME \
    '$XDG_DATA_HOME/Vorn Ltd/Kelt/readings.db' /usr/lib/systemd/user/kelt-log.service; do
    grep -qxF -- "$item" <<<"$cli_page" || fail "kelt-cli(1): no entry '$item'"
done

if [ "$failures" -gt 0 ]; then
    exit 1
fi
echo "man-pages: kelt-cli(1) and vorn-nodesim(1) read as they should"
