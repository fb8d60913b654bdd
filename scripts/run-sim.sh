#!/usr/bin/env bash
# The simulated unit: installs what is missing, builds, and starts
# hfamp-sim on a settings folder of its own (default .sim/settings), with
# the live front panel on http://127.0.0.1:8080/ (HFAMP_HTTP_PORT changes the
# port) and the display also written to .sim/screen.png every second.
#   scripts/run-sim.sh [hfamp-sim options...]     (see: build/hfamp-sim --help)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DHFAMP_BENCH=OFF
mkdir -p "$root/.sim/settings"
cd "$root/.sim"
port="${HFAMP_HTTP_PORT:-8080}"
http=(--http "$port")
for a in "$@"; do [ "$a" = "--http" ] && http=(); done
echo "settings: $root/.sim/settings   display: $root/.sim/screen.png"
[ ${#http[@]} -gt 0 ] && echo "front panel: open http://127.0.0.1:$port/ in a browser"
exec "$root/build/hfamp-sim" --config "$root/.sim/settings" --snapshot "$root/.sim/screen.png" "${http[@]}" "$@"
