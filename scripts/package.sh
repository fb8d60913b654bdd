#!/usr/bin/env bash
# Builds the Debian package "hfamp" for this machine's architecture (on the
# Raspberry Pi itself, say): a Release build at /usr without the tests.
#   scripts/package.sh [BUILD_DIR]       the package lands in BUILD_DIR/package/
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-package}"
"$root/scripts/install-deps.sh" --build
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DHFAMP_TESTS=OFF -DHFAMP_BENCH=OFF
(cd "$dir" && cpack >/dev/null)
ls "$dir"/package/hfamp_*.deb
