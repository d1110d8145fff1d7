#!/usr/bin/env bash
# Checks the include graph of app/ against the order of its folders (below). A file may include
# the headers of its own folder and of folders on a lower layer, never of a folder on its own
# layer or above. The plain folders include no Qt header at all. A folder's tests/ and tests_gui/
# belong to it. Fails, naming file and line, on every include against the order, and on a folder
# that the order does not place.
# Usage: scripts/check-layers.sh [app folder]
set -euo pipefail

# layer  folder (from the bottom up; the longest folder that holds a file is its folder)
order=(
    '0 core'                # the plain C++ base: error trap, text, settings, platform, monitor
    '1 nodes'               # link binding, world, selector, node
    '2 controller'          # the lamp controller's model and its windows' poll cycles
    '3 readings'            # readings recorder, reduction, CSV, the log and history
    '3 tools'               # the device tools' cycles: upload, file search, clock
    '4 cli'                 # kelt-cli
    '4 controls'            # Qt control wrappers
    '5 shell'               # the windows' frame, form host, main window, settings, information
    '6 windows/tools'       # the device tools' windows: firmware upload, device clock
    '7 windows/controller'  # the lamp controller's windows (the management window opens the clock)
    '8 kelt'                # the composition root: start-up, the window registry, main()
)
# Folders whose code is plain C++ without Qt.
plain=(core nodes controller readings tools cli)

app=$(realpath "${1:-$(dirname "$0")/../app}")
if [ ! -d "$app" ]; then
    echo "check-layers: no folder $app" >&2
    exit 2
fi

declare -A layer_of=()
folders=()
for entry in "${order[@]}"; do
    layer_of[${entry#* }]=${entry%% *}
    folders+=("${entry#* }")
done
# Longest first, so that a folder inside another is found before it.
mapfile -t folders < <(printf '%s\n' "${folders[@]}" | awk '{ print length, $0 }' | sort -rn |
    cut -d' ' -f2-)
declare -A is_plain=()
for folder in "${plain[@]}"; do
    is_plain[$folder]=1
done

failed=0
violation() {
    echo "$1: includes $2 ($3)" >&2
    failed=1
}

# Sets $folder to the folder of an absolute path under app/, or empty when the order has none.
folder_of() {
    local rel=${1#"$app"/} candidate
    folder=""
    for candidate in "${folders[@]}"; do
        if [[ $rel == "$candidate"/* ]]; then
            folder=$candidate
            return
        fi
    done
}

# Sets $target to the file a quoted include names, found as the compiler would (beside the
# including file, then from app/), else the one file under app/ whose path ends in the name (a
# header reached through another folder's include path); empty when it is none of these
# (generated files, other libraries' headers).
resolve() {
    local file=$1 name=$2 candidate
    target=""
    for candidate in "${file%/*}/$name" "$app/$name"; do
        if [ -f "$candidate" ]; then
            target=$(realpath -m "$candidate")
            return
        fi
    done
    if [[ $name != ../* ]]; then
        candidate=$(find "$app" -path "*/$name" -type f -print -quit)
        if [ -n "$candidate" ]; then
            target=$(realpath -m "$candidate")
        fi
    fi
}

# Every folder under app/ that holds C++ files has its place in the order.
while IFS= read -r -d '' file; do
    folder_of "$file"
    if [ -z "$folder" ]; then
        echo "${file#"$app"/}: in a folder that scripts/check-layers.sh does not place" >&2
        failed=1
    fi
done < <(find "$app" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) \
    -print0)

# "file:line:include" for every #include under app/.
while IFS=: read -r file line include; do
    folder_of "$file"
    [ -n "$folder" ] || continue
    name=${include:1:${#include}-2}
    if [[ $include == \<* ]]; then
        if [ -n "${is_plain[$folder]:-}" ] && [[ $name =~ ^Q[A-Za-z0-9_]*(/|$) ]]; then
            violation "$file:$line" "$include" "$folder is plain C++ without Qt"
        fi
        continue
    fi
    resolve "$file" "$name"
    [[ $target == "$app"/* ]] || continue
    mine=$folder
    folder_of "$target"
    theirs=$folder
    if [ -z "$theirs" ] || [ "$theirs" = "$mine" ]; then
        continue
    fi
    if ((${layer_of[$theirs]} >= ${layer_of[$mine]})); then
        if ((${layer_of[$theirs]} == ${layer_of[$mine]})); then
            violation "$file:$line" "$include" "$theirs is on the layer of $mine"
        else
            violation "$file:$line" "$include" "$theirs is above $mine"
        fi
    fi
done < <(find "$app" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) \
    -print0 | xargs -0 -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' |
    sed -E 's/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*(["<][^">]*[">]).*/\1:\2:\3/')

if ((failed)); then
    echo "check-layers: includes against the order of the folders (see above)" >&2
    exit 1
fi
echo "check-layers: the include graph of $app follows the order of its folders"
