#!/usr/bin/env bash
# Checks that kelt-cli prints only through its console layer (Out, Err, OutUtf8 in
# app/cli/Console.h): a direct write to standard output or error would bypass the conversion to
# the Windows console's code page. Fails naming file and line of each.
# Usage: scripts/check-console-output.sh [cli folder]
set -euo pipefail

cli=$(realpath "${1:-$(dirname "$0")/../app/cli}")
if [ ! -d "$cli" ]; then
    echo "check-console-output: no folder $cli" >&2
    exit 2
fi

# Writes that go to standard output or error whatever their arguments; writes to a stream named
# stdout or stderr; iostreams; CLI11's exit with its default streams (app.exit(e)).
always='\b(std::)?(printf|vprintf|puts|putchar|perror)[[:space:]]*\('
stream='\b(std::)?(fprintf|vfprintf|fputs|fputc|putc|fwrite)[[:space:]]*\(.*\b(stdout|stderr)\b'
iostream='\bstd::(cout|cerr|clog|wcout|wcerr)\b'
cli11='\.exit\([[:space:]]*[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\)'

found=0
while IFS= read -r -d '' file; do
    case "${file##*/}" in
        ConsoleOutput.cpp) continue ;;  # the output path itself
    esac
    if grep -nE "$always|$stream|$iostream|$cli11" "$file" | grep -vE '^[0-9]+:[[:space:]]*//' |
        sed "s|^|${file#"$cli"/}:|" >&2; then
        found=1
    fi
done < <(find "$cli" -path "$cli/tests" -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0)

if [ "$found" -ne 0 ]; then
    echo "check-console-output: print through Out, Err or OutUtf8 (cli/Console.h) instead" >&2
    exit 1
fi
echo "check-console-output: every print of $cli goes through its console layer"
