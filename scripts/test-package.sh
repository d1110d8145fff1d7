#!/usr/bin/env bash
# The package stage of the tests: builds the Debian package (scripts/package.sh), then checks
# its file list and dependencies, runs lintian (errors fail, warnings are listed), unpacks it
# into a temporary folder and starts the installed programs from there.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "=== package: build"
deb=$(scripts/package.sh | tail -n 1)
build=$(dirname "$deb")
echo "$deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

echo "=== package: file list"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's#^\./#/#' | sort >"$work/files"
programs=(kelt vorn-nodesim)
expected=(/usr/lib/kelt/libVORNDI32.so /usr/lib/kelt/libVORNNI32.so
          /usr/lib/udev/rules.d/70-kelt-ftdi.rules /usr/share/applications/kelt.desktop
          /usr/share/icons/hicolor/scalable/apps/kelt.svg
          /usr/share/doc/kelt/copyright /usr/share/doc/kelt/changelog.gz
          /usr/share/kelt/alerts.json)
if [ -x "$build/bin/kelt-cli" ]; then
    programs+=(kelt-cli)
    expected+=(/usr/lib/systemd/user/kelt-log.service /usr/lib/systemd/user/kelt-serve.service
               /usr/share/kelt/prometheus/kelt-rules.yml /usr/share/kelt/grafana/kelt-dashboard.json)
fi
for program in "${programs[@]}"; do
    expected+=("/usr/bin/$program" "/usr/lib/kelt/$program" "/usr/share/man/man1/$program.1.gz")
done
for size in 16 22 24 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/kelt.png")
done
for path in "${expected[@]}"; do
    grep -qx "$path" "$work/files" || fail "the package lacks $path"
done
# Nothing outside the package's own folders.
if grep -v -e '^/$' -e '^/usr/' "$work/files"; then
    fail "files outside /usr"
fi
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libftdi1-2 qt6-qpa-plugins; do
    [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed"
done
control=$(dpkg-deb --info "$deb")
grep -q ' postinst ' <<<"$control" || fail "no postinst"

echo "=== package: lintian"
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E:' "$work/lintian"; then
    fail "lintian reports errors"
fi

echo "=== package: the unpacked programs"
root="$work/root"
dpkg-deb --extract "$deb" "$root"
for program in "${programs[@]}"; do
    dynamic=$(readelf -d "$root/usr/lib/kelt/$program")
    if grep -q -e RPATH -e RUNPATH <<<"$dynamic"; then
        fail "$program carries an RPATH"
    fi
done
# Started from the menu, kelt still shows the link libraries' messages: they look this up.
exported=$(nm -D --defined-only "$root/usr/lib/kelt/kelt")
grep -q ' kelt_show_link_message$' <<<"$exported" ||
    fail "the installed kelt does not export kelt_show_link_message"
for program in vorn-nodesim kelt-cli; do
    if [[ " ${programs[*]} " == *" $program "* ]]; then
        "$root/usr/bin/$program" --help >"$work/help" || fail "$program --help"
        head -n 1 "$work/help"
    fi
done
# kelt from the unpacked tree: the About window's lines, with the USB library's version.
about=$(HOME="$work/home" XDG_CONFIG_HOME="$work/config" timeout 60 \
        xvfb-run -a "$root/usr/bin/kelt" --about 2>"$work/kelt.err") || {
    cat "$work/kelt.err" >&2
    fail "kelt --about"
}
echo "$about"
if ! grep -q '^API Version: ' <<<"$about" || grep -q 'Not Loaded' <<<"$about"; then
    fail "the installed kelt did not load its link library"
fi

if ((failed)); then
    echo "The package stage failed." >&2
    exit 1
fi
echo "The package stage passed."
