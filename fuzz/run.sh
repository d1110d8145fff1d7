#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, ASan, UBSan) and runs each for a while.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
#
# New inputs go to build-fuzz/fuzz-work/<target>/, crashes to build-fuzz/fuzz-artifacts/;
# copy an input that found a fault into fuzz/corpus/<target>/ to keep it as a regression case.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELT_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(usb_reply net_reply datafile tor_temp settings_file)
fi

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELT_WITH_FUZZ=ON -DKELT_SANITIZE=address \
    -DKELT_WITH_GUI=OFF -DKELT_WITH_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
    work=$build/fuzz-work/$target
    artifacts=$build/fuzz-artifacts/$target/
    mkdir -p "$work" "$artifacts"
    echo "== fuzz_$target for ${seconds} s"
    set +e
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "$work" "$root/fuzz/corpus/$target" \
        >"$build/fuzz-$target.log" 2>&1
    rc=$?
    set -e
    tail -n 25 "$build/fuzz-$target.log"
    [ $rc -eq 0 ] || status=1
done
exit $status
