#!/usr/bin/env bash
# Configures the tree into a scratch folder, builds the packaging files made from configure-time
# texts (the manual page, the changelog), configures again as `make run` and `make build` do,
# and fails when the build then finds anything to do.
# Usage: check-noop-build.sh SOURCE-FOLDER SCRATCH-FOLDER
set -euo pipefail
source_dir=$1
scratch=$2
targets=(packaging/changelog.gz packaging/kelt.1.gz)

configure() {
    cmake -S "$source_dir" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKELT_WITH_BENCH=OFF >/dev/null
}
configure
# Only the files that exist in this configuration (kelt.1 comes with the desktop program).
present=()
for target in "${targets[@]}"; do
    if ninja -C "$scratch" -t query "$target" >/dev/null 2>&1; then
        present+=("$target")
    fi
done
if [ ${#present[@]} -eq 0 ]; then
    echo "no packaging files in this configuration" >&2
    exit 1
fi
ninja -C "$scratch" "${present[@]}" >/dev/null
sleep 1  # so that a file written again has a newer time stamp
configure
plan=$(ninja -C "$scratch" -n -d explain "${present[@]}" 2>&1)
if ! grep -q "no work to do" <<<"$plan"; then
    echo "a build with nothing changed still has work to do:" >&2
    echo "$plan" >&2
    exit 1
fi
echo "nothing to do after configuring again: ${present[*]}"
