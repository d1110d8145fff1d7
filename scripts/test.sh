#!/usr/bin/env bash
# The test command (make test), in stages with warnings as errors in every build:
#   asan     the whole tree, Qt windows and GUI tests included, with AddressSanitizer and
#            UndefinedBehaviorSanitizer (leaks checked), all its tests offscreen;
#   tsan     the link libraries, the simulator and the program core (no windows) with
#            ThreadSanitizer, their tests;
#   release  what the Debian package holds, built in Release;
#   vm       that build's programs on Debian's kernel under QEMU, through emulated FTDI chips
#            wired to simulated nodes (scripts/test-vm.sh);
#   package  the package made from that build and checked (scripts/test-package.sh);
#   windows  the mingw-w64 cross-builds and their tests under Wine (scripts/test-windows.sh).
# Every build goes through ccache; nothing builds the benchmarks, which no stage runs. The stages
# run one after another (the asan, tsan and windows stages all use UDP port 17236), and a table of
# their wall times ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# ccache keys on paths relative to the tree, so another clone of it (CI's, a worktree) reuses
# what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
failed=0
stage_names=()
stage_times=()
stage_results=()

# stage NAME COMMAND...: runs one stage in a subshell (its exports stay there), records its wall
# time and result, and goes on after a failure. (Under `if`, set -e does not stop a stage's
# function: each step says `|| return`.)
stage() {
    local name=$1 started result=pass
    shift
    started=$(date +%s)
    echo "=== stage ${name}"
    if ! ("$@"); then
        result=FAILED
        failed=1
    fi
    stage_names+=("$name")
    stage_times+=($(($(date +%s) - started)))
    stage_results+=("$result")
}

configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DKELT_WARNINGS_AS_ERRORS=ON -DKELT_WITH_BENCH=OFF "$@" >/dev/null
}

run_tests() {
    (cd "$1" && QT_QPA_PLATFORM=offscreen ctest -j "$jobs" --output-on-failure --timeout 300)
}

asan_stage() {
    configure build-asan -DCMAKE_BUILD_TYPE=Debug -DKELT_SANITIZE=address -DKELT_WITH_GUI=ON ||
        return
    cmake --build build-asan -j "$jobs" || return
    # Leaks of Qt's and fontconfig's own caches are suppressed (scripts/lsan.supp); ours are not.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_tests build-asan
}

tsan_stage() {
    configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DKELT_SANITIZE=thread -DKELT_WITH_GUI=OFF ||
        return
    cmake --build build-tsan -j "$jobs" || return
    # Debian's cpp-httplib is a shared library built without ThreadSanitizer: what its own threads
    # do inside it is left out (scripts/tsan.supp); our code around it is checked.
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
    run_tests build-tsan
}

# A packager's build: Release with the program, only what the package holds (the tests of the
# same code run in the sanitizer builds).
release_stage() {
    configure build-release -DCMAKE_BUILD_TYPE=Release -DKELT_WITH_GUI=ON || return
    cmake --build build-release -j "$jobs" --target package_contents
}

stage asan asan_stage
stage tsan tsan_stage
stage release release_stage
stage vm scripts/test-vm.sh build-release
stage package scripts/test-package.sh
# The simulator for the Windows tests comes from the Release build.
stage windows env KELT_NODESIM_BUILD=build-release scripts/test-windows.sh

echo
echo "Stage      wall time  result"
total=0
for i in "${!stage_names[@]}"; do
    seconds=${stage_times[$i]}
    total=$((total + seconds))
    printf '%-9s %4d:%02d      %s\n' "${stage_names[$i]}" $((seconds / 60)) $((seconds % 60)) \
        "${stage_results[$i]}"
done
printf '%-9s %4d:%02d\n' total $((total / 60)) $((total % 60))

if ((failed)); then
    echo "Some tests failed." >&2
    exit 1
fi
echo "All test builds passed."
