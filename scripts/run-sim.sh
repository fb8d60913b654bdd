#!/usr/bin/env bash
# The simulated unit: installs what is missing, builds, and starts
# hfamp-sim on a settings folder of its own (default .sim/settings), with
# the display written to .sim/screen.png every second.
#   scripts/run-sim.sh [hfamp-sim options...]     (see: build/hfamp-sim --help)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DHFAMP_BENCH=OFF
mkdir -p "$root/.sim/settings"
cd "$root/.sim"
echo "settings: $root/.sim/settings   display: $root/.sim/screen.png"
exec "$root/build/hfamp-sim" --config "$root/.sim/settings" --snapshot "$root/.sim/screen.png" "$@"
