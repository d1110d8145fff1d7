#!/usr/bin/env bash
# Checks the shipped Prometheus alert rules with Prometheus' own tool: the file's syntax and
# expressions, then its unit tests (kelt-rules.test.yml beside it).
#
#   packaging/tests/prometheus-rules-test.sh FOLDER-OF-kelt-rules.yml
# Exit status 77 (skipped) without promtool (Debian's package prometheus).
set -euo pipefail
folder=$1
promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
    echo "SKIPPED: promtool not found (install the Debian package prometheus)"
    exit 77
fi
cd "$folder"
"$promtool" check rules kelt-rules.yml
"$promtool" test rules kelt-rules.test.yml
