#!/usr/bin/env bash
# Every test: installs what is missing, builds, and runs the unit,
# integration and end-to-end tests with ctest.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$dir" "$@"
jobs="$(nproc 2>/dev/null || echo 2)"
# The end-to-end tests spend most of their time waiting on the simulated
# unit's own pauses: on a small machine run twice as many as there are cores.
[ "$jobs" -lt 8 ] && jobs=$((jobs * 2))
cd "$dir"
# HFAMP_CTEST_EXCLUDE: a ctest -E pattern of tests to leave out (CI's sanitizer stages).
ctest --output-on-failure -j "$jobs" --timeout 900 ${HFAMP_CTEST_EXCLUDE:+-E "$HFAMP_CTEST_EXCLUDE"}
