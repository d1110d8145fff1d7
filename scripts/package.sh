#!/usr/bin/env bash
# Builds Kelt's Debian package in the Release build folder (build-release, reused when it is
# there) and prints the package file's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KELT_RELEASE_BUILD:-build-release}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELT_WARNINGS_AS_ERRORS=ON \
        >/dev/null
fi
# Only what the package holds; the tests' release build has usually built it already.
cmake --build "$build" -j "$(nproc)" --target package_contents
rm -f "$build"/kelt_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/kelt_*.deb
