#!/usr/bin/env bash
# Checks the include graph of app/ against its layers: shell/core <- nodes <- tools, controller,
# controls, cli <- the shell's windows. Fails, naming file and line, when
#   - a file under shell/core includes anything above it (another app/ folder, a shell window
#     header) or any Qt header;
#   - a file under nodes includes a shell window header or a Qt Widgets header.
# Usage: scripts/check-layers.sh [app folder] [Qt Widgets include folder]
set -euo pipefail

app=${1:-$(dirname "$0")/../app}
widgets=${2:-}
if [ -z "$widgets" ]; then
    for dir in /usr/include/*/qt6/QtWidgets /usr/include/qt6/QtWidgets; do
        if [ -d "$dir" ]; then
            widgets=$dir
            break
        fi
    done
fi
if [ ! -d "$app/shell/core" ] || [ ! -d "$app/nodes" ]; then
    echo "check-layers: $app has no shell/core or nodes folder" >&2
    exit 2
fi

# Qt Widgets' class headers (<QWidget>, <QPushButton>, ...), when Qt is installed here.
declare -A widgets_header=()
if [ -n "$widgets" ] && [ -d "$widgets" ]; then
    for path in "$widgets"/*; do
        widgets_header[${path##*/}]=1
    done
fi

failed=0
violation() {
    echo "$1: includes $2 ($3)" >&2
    failed=1
}

# Prints "file:line:include" for every #include in the C++ files under a folder.
includes_under() {
    find "$1" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) -print0 |
        xargs -0 -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' |
        sed -E 's/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*/\1:\2:/' |
        sed -E 's/^([^:]*):([0-9]+):(["<][^">]*[">]).*/\1:\2:\3/'
}

# The layer of a quoted include, found as the compiler would: beside the including file, then
# from app/ ("nodes/COM_Node.h"), then from app/shell (kelt_windows' include folder).
# Sets $layer to core, nodes, above (tools, controller, controls, cli), windows (the rest of
# shell) or other (outside app/, or not found: generated files, other libraries' test helpers).
layer_of() {
    local file=$1 name=$2 path=""
    for candidate in "${file%/*}/$name" "$app/$name" "$app/shell/$name"; do
        if [ -f "$candidate" ]; then
            path=$candidate
            break
        fi
    done
    if [[ $path == */../* ]]; then
        path=$(realpath -m "$path")
    fi
    case $path in
        "$root"/shell/core/*) layer=core ;;
        "$root"/nodes/*) layer=nodes ;;
        "$root"/tools/* | "$root"/controller/* | "$root"/controls/* | "$root"/cli/*) layer=above ;;
        "$root"/shell/*) layer=windows ;;
        *) layer=other ;;
    esac
}
# Absolute and without "..": paths found below compare against it.
app=$(realpath "$app")
root=$app

while IFS=: read -r file line include; do
    name=${include:1:${#include}-2}
    if [[ $include == \<* ]]; then
        if [[ $name =~ ^Q[A-Za-z0-9_]*(/|$) ]]; then
            violation "$file:$line" "$include" "the core uses no Qt"
        fi
        continue
    fi
    layer_of "$file" "$name"
    case $layer in
        nodes | above) violation "$file:$line" "$include" "a layer above the core" ;;
        windows) violation "$file:$line" "$include" "a shell window header" ;;
    esac
done < <(includes_under "$app/shell/core")

while IFS=: read -r file line include; do
    name=${include:1:${#include}-2}
    if [[ $include == \<* ]]; then
        base=${name#QtWidgets/}
        if [[ $name == QtWidgets || $name == QtWidgets/* || -n ${widgets_header[$base]:-} ]]; then
            violation "$file:$line" "$include" "the nodes use no Qt Widgets"
        fi
        continue
    fi
    layer_of "$file" "$name"
    if [ "$layer" = windows ]; then
        violation "$file:$line" "$include" "a shell window header"
    fi
done < <(includes_under "$app/nodes")

if ((failed)); then
    echo "check-layers: includes against the layers (see above)" >&2
    exit 1
fi
echo "check-layers: the include graph of $app follows its layers"
