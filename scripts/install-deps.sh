#!/usr/bin/env bash
# Installs the Debian packages that Kelt's build, run or tests need and that are missing, then
# the dashboard's npm packages (web/package-lock.json) when web/node_modules is missing or older.
# Usage: scripts/install-deps.sh run|test
set -euo pipefail
cd "$(dirname "$0")/.."

purpose=${1:-test}

build_pkgs=(build-essential cmake ninja-build pkg-config ccache libftdi1-dev libusb-1.0-0-dev
            qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
            qt6-charts-dev libqt6opengl6-dev)
build_pkgs+=(libcli11-dev nlohmann-json3-dev)  # kelt-cli: arguments and JSON output
build_pkgs+=(libsqlite3-dev)  # readings logs
build_pkgs+=(libudev-dev)  # watching FTDI chips come and go
build_pkgs+=(libcpp-httplib-dev)  # kelt-cli serve: its HTTP service
build_pkgs+=(libmosquitto-dev)  # log --mqtt: publishing to an MQTT broker
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
           xvfb xauth)
test_pkgs+=(help2man lintian dpkg-dev)  # the package stage: manual pages, checks, shlibdeps
# The Windows stage: mingw-w64 cross compilers (POSIX threads) and Wine for the x86_64 tests.
test_pkgs+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64)
# The zip of kelt-cli for Windows users, and reading it back for its check.
test_pkgs+=(zip unzip)
# Many rigs: a test starts Debian's Prometheus (promtool checks the alert rules) and MQTT
# brokers with their clients, and reads Prometheus' answers with curl and jq.
test_pkgs+=(prometheus mosquitto mosquitto-clients curl jq)
# The vm stage: a guest under QEMU with an emulated FTDI chip, busybox for its initramfs and
# udevd inside it.
test_pkgs+=(qemu-system-x86 busybox-static systemd udev sqlite3)
# The dashboard's browser tests: Debian's Chromium, driven by playwright-core from web/.
test_pkgs+=(chromium)
# The MQTT tests: Debian's broker, started by each test, its clients, and certificates for TLS.
test_pkgs+=(mosquitto mosquitto-clients openssl)
run_pkgs=(xvfb xauth)

case "$purpose" in
    run) wanted=("${build_pkgs[@]}" "${run_pkgs[@]}" libgtest-dev libgmock-dev) ;;
    test) wanted=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
    *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

# The dashboard's chart library comes from npm. A node and npm of any origin will do (a
# NodeSource nodejs brings its own npm): the commands are looked for, not Debian's packages.
if ! command -v node >/dev/null 2>&1; then
    missing+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

if ((${#missing[@]} > 0)); then
    echo "Installing Debian packages: ${missing[*]}"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm writes node_modules/.package-lock.json last: without it, or older than the lock file, the
# packages are installed again exactly as locked. Playwright never fetches a browser of its own:
# the tests drive /usr/bin/chromium.
stamp=web/node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ web/package-lock.json -nt "$stamp" ]; then
    echo "Installing the dashboard's npm packages (web/package-lock.json)"
    (cd web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
fi
