#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them: the link libraries against vorn-nodesim beside
# raw-socket clients, the firmware reader and upload job, a rig upload and serve.
#
#   bench/run.sh [extra Google Benchmark options, e.g. --benchmark_filter=Round_Trip]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELT_BENCH_BUILD:-$root/build-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKELT_WITH_GUI=OFF -DKELT_WITH_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_link bench_reprog bench_prog_cycle bench_rig \
    bench_serve

echo "cores: $(nproc)"
"$build/bin/bench_link" "$@"
"$build/bin/bench_reprog" "$@"
"$build/bin/bench_prog_cycle" "$@"
"$build/bin/bench_rig"   # a rig upload with kelt-cli: eight nodes of one simulator beside one
"$build/bin/bench_serve" # serve over 64 simulated nodes with 20 event-stream clients, 60 s
