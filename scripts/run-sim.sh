#!/usr/bin/env bash
# The simulated unit: installs what is missing, builds, and starts
# hfamp-sim on a settings folder of its own (default .sim/settings), with
# the web panel on https://127.0.0.1:8443/ (HFAMP_HTTP_PORT changes the
# port) and the display also written to .sim/screen.png every second.
#   scripts/run-sim.sh [hfamp-sim options...]     (see: build/hfamp-sim --help)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DHFAMP_BENCH=OFF
mkdir -p "$root/.sim/settings"
cd "$root/.sim"
port="${HFAMP_HTTP_PORT:-8443}"
# The panel's login is the remote passphrase: a new folder gets one of its
# own (the unit's default would be made at its first start, unseen).
if [ ! -e "$root/.sim/settings/setup.txt" ]; then
  (umask 077 && printf 'Passphrase: %s\n' "$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16)" \
    >"$root/.sim/settings/setup.txt")
fi
http=(--http "$port")
for a in "$@"; do [ "$a" = "--http" ] && http=(); done
echo "settings: $root/.sim/settings   display: $root/.sim/screen.png"
if [ ${#http[@]} -gt 0 ]; then
  echo "web panel: open https://127.0.0.1:$port/ in a browser; its certificate is"
  echo "  .sim/settings/web_cert.pem, the login the Passphrase line of .sim/settings/setup.txt"
fi
exec "$root/build/hfamp-sim" --config "$root/.sim/settings" --snapshot "$root/.sim/screen.png" "${http[@]}" "$@"
