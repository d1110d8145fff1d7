# Shell functions (sourced by scripts/run.sh) for the simulator's KELT_VIRTUAL_FTDI line:
# reading its value back, and quoting a value so that a printed line pastes into a shell.
# shellcheck shell=bash

# The text in single quotes, each ' inside as '\'' (as vorn-nodesim quotes its line).
kelt_shell_quote() {
    local q="'" escaped="'\\''"
    printf "'%s'" "${1//"$q"/"$escaped"}"
}

# The text as it is when a shell takes it as one word unquoted, otherwise kelt_shell_quote.
kelt_shell_word() {
    if [[ $1 =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
        printf '%s' "$1"
    else
        kelt_shell_quote "$1"
    fi
}

# The value of the first KELT_VIRTUAL_FTDI='...' line of file $1, unquoted; status 1 if none.
kelt_virtual_ftdi_value() {
    local line value q="'" escaped="'\\''"
    line=$(grep -m1 "^KELT_VIRTUAL_FTDI='.*'\$" "$1") || return 1
    value=${line#"KELT_VIRTUAL_FTDI='"}
    value=${value%"'"}
    printf '%s' "${value//"$escaped"/"$q"}"
}
