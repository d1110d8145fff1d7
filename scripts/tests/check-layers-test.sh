#!/usr/bin/env bash
# Tests scripts/check-layers.sh on a small app/ tree: one include per case, in the folder given,
# and whether the check must pass or fail on it.
set -euo pipefail
check=$(realpath "$(dirname "$0")/../check-layers.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fixture: a core, a node, a controller, shell windows and two Qt Widgets headers.
make_tree() {
    rm -rf "$work/app" "$work/widgets"
    mkdir -p "$work/app/shell/core/tests" "$work/app/shell/tests_gui" "$work/app/nodes/tests" \
        "$work/app/controller" "$work/widgets"
    touch "$work/app/shell/core/Base.h" "$work/app/shell/core/Other.h" \
        "$work/app/shell/Look.h" "$work/app/shell/tests_gui/Rig.h" \
        "$work/app/nodes/Node.h" "$work/app/nodes/tests/TestSupport.h" \
        "$work/app/controller/Ctl.h" "$work/widgets/QPushButton" "$work/widgets/QWidget"
}

# folder (under app/) | include line | pass or fail
cases=(
    'shell/core|#include "shell/core/Other.h"|pass'
    'shell/core|#include "Other.h"|pass'
    'shell/core/tests|#include "../Base.h"|pass'
    'shell/core|#include <string>|pass'
    'shell/core|#include "nodes/Node.h"|fail'
    'shell/core|#include "controller/Ctl.h"|fail'
    'shell/core|#include "Look.h"|fail'
    'shell/core|#include "shell/Look.h"|fail'
    'shell/core|#include "../Look.h"|fail'
    'shell/core|  #  include <QString>|fail'
    'shell/core|#include <QtCore/QByteArray>|fail'
    'nodes|#include "shell/core/Base.h"|pass'
    'nodes|#include "nodes/Node.h"|pass'
    'nodes/tests|#include "TestSupport.h"|pass'
    'nodes|#include <QString>|pass'
    'nodes|#include "Look.h"|fail'
    'nodes|#include "shell/Look.h"|fail'
    'nodes/tests|#include "tests_gui/Rig.h"|fail'
    'nodes/tests|#include "../../shell/Look.h"|fail'
    'nodes|#include <QPushButton>|fail'
    'nodes|#include <QtWidgets/QWidget>|fail'
    'nodes|#include <QtWidgets>|fail'
)

failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r folder line expected <<<"$entry"
    make_tree
    printf '// A case.\n%s\n' "$line" >"$work/app/$folder/Case.cpp"
    if "$check" "$work/app" "$work/widgets" >"$work/out" 2>&1; then
        got=pass
    else
        got=fail
    fi
    if [ "$got" != "$expected" ]; then
        echo "FAILED: app/$folder: '$line' should $expected, did $got" >&2
        cat "$work/out" >&2
        failures=1
    elif [ "$got" = fail ] && ! grep -q "Case.cpp:2: includes" "$work/out"; then
        echo "FAILED: app/$folder: '$line' failed without naming the file and line" >&2
        cat "$work/out" >&2
        failures=1
    fi
done
exit $failures
