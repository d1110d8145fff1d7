#!/usr/bin/env bash
# Builds and runs every test three times: a plain build (with the Qt program), an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer build; and builds the
# whole tree once in Release, as a packager would. Warnings are errors in all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
failed=0

run_build() {
    local dir=$1; shift
    echo "=== ${dir}: configure and build"
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== ${dir}: tests"
    if ! (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest -j "$jobs" --output-on-failure --timeout 300); then
        failed=1
    fi
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELT_WARNINGS_AS_ERRORS=ON

# A packager's build: Release with the program, built in full (its tests run in the other builds).
echo "=== build-release: configure and build"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELT_WARNINGS_AS_ERRORS=ON \
    >/dev/null
cmake --build build-release -j "$jobs"

# The sanitizer builds cover the link libraries, the simulator and the program core; the Qt
# windows are tested in the plain build.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DKELT_SANITIZE=address -DKELT_WITH_GUI=OFF \
    -DKELT_WITH_BENCH=OFF -DKELT_WARNINGS_AS_ERRORS=ON
run_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DKELT_SANITIZE=thread -DKELT_WITH_GUI=OFF \
    -DKELT_WITH_BENCH=OFF -DKELT_WARNINGS_AS_ERRORS=ON

scripts/test-package.sh || failed=1

# The Windows stage, after the other builds' tests (its network test uses UDP port 17236 too).
scripts/test-windows.sh || failed=1

if ((failed)); then
    echo "Some tests failed." >&2
    exit 1
fi
echo "All test builds passed."
