#!/usr/bin/env bash
# Tests scripts/check-layers.sh on a small app/ tree: one include per case, in the folder given,
# and whether the check must pass or fail on it.
set -euo pipefail
check=$(realpath "$(dirname "$0")/../check-layers.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fixture: one header in each of a few folders of the order, and a folder it does not place.
make_tree() {
    rm -rf "$work/app"
    mkdir -p "$work/app/core/tests" "$work/app/nodes/tests" "$work/app/controller" \
        "$work/app/readings" "$work/app/tools" "$work/app/cli" "$work/app/shell/tests_gui" \
        "$work/app/windows/controller" "$work/app/windows/tools" "$work/app/kelt"
    touch "$work/app/core/Base.h" "$work/app/core/Other.h" "$work/app/nodes/Node.h" \
        "$work/app/nodes/tests/TestSupport.h" "$work/app/controller/Ctl.h" \
        "$work/app/windows/controller/CtlWindow.h" "$work/app/readings/Log.h" \
        "$work/app/tools/Upload.h" "$work/app/windows/tools/Prog.h" "$work/app/cli/Support.h" \
        "$work/app/shell/Look.h" \
        "$work/app/shell/tests_gui/Rig.h" "$work/app/kelt/Startup.h"
}

# folder (under app/) | include line | pass or fail
cases=(
    # its own folder, lower folders, other libraries
    'core|#include "core/Other.h"|pass'
    'core|#include "Other.h"|pass'
    'core/tests|#include "../Base.h"|pass'
    'core|#include <string>|pass'
    'nodes|#include "core/Base.h"|pass'
    'nodes/tests|#include "TestSupport.h"|pass'
    'readings|#include "controller/Ctl.h"|pass'
    'cli|#include "readings/Log.h"|pass'
    'cli|#include "tools/Upload.h"|pass'
    'windows/controller|#include "shell/Look.h"|pass'
    'windows/controller|#include "controller/Ctl.h"|pass'
    'windows/controller|#include "shell/tests_gui/Rig.h"|pass'
    'kelt|#include "windows/controller/CtlWindow.h"|pass'
    'windows/controller|#include "windows/tools/Prog.h"|pass'
    'shell|#include <QWidget>|pass'
    'controller|#include "linkcore/frame.h"|pass'
    # a folder above
    'core|#include "nodes/Node.h"|fail'
    'core|#include "../shell/Look.h"|fail'
    'core|#include "Look.h"|fail'
    'nodes|#include "controller/Ctl.h"|fail'
    'nodes/tests|#include "shell/tests_gui/Rig.h"|fail'
    'controller|#include "windows/controller/CtlWindow.h"|fail'
    'controller|#include "CtlWindow.h"|fail'
    'cli|#include "shell/Look.h"|fail'
    'shell|#include "kelt/Startup.h"|fail'
    'shell/tests_gui|#include "kelt/Startup.h"|fail'
    'shell|#include "windows/controller/CtlWindow.h"|fail'
    'windows/tools|#include "windows/controller/CtlWindow.h"|fail'
    # a folder beside on the same layer
    'tools|#include "readings/Log.h"|fail'
    # Qt in a plain folder
    'core|  #  include <QString>|fail'
    'nodes|#include <QtCore/QByteArray>|fail'
    'cli|#include <QCoreApplication>|fail'
    'readings|#include <QtWidgets>|fail'
    # a folder the order does not place
    'web|#include <string>|fail'
)

failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r folder line expected <<<"$entry"
    make_tree
    mkdir -p "$work/app/$folder"
    printf '// A case.\n%s\n' "$line" >"$work/app/$folder/Case.cpp"
    if "$check" "$work/app" >"$work/out" 2>&1; then
        got=pass
    else
        got=fail
    fi
    if [ "$got" != "$expected" ]; then
        echo "FAILED: app/$folder: '$line' should $expected, did $got" >&2
        cat "$work/out" >&2
        failures=1
    elif [ "$got" = fail ] && ! grep -q "Case.cpp\(:2: includes\|: in a folder\)" "$work/out"; then
        echo "FAILED: app/$folder: '$line' failed without naming the file and line" >&2
        cat "$work/out" >&2
        failures=1
    fi
done
exit $failures
