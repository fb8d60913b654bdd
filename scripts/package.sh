#!/usr/bin/env bash
# Builds the Debian package "hfamp" for this machine's architecture (on the
# Raspberry Pi itself, say): a Release build at /usr without the tests,
# with a Debian package's build flags (dpkg-buildflags, all hardening), and
# checks the program's hardening.
#   scripts/package.sh [BUILD_DIR]       the package lands in BUILD_DIR/package/
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-package}"
"$root/scripts/install-deps.sh" --build
mapfile -t flags < <("$root/scripts/deb-buildflags.sh")
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DHFAMP_TESTS=OFF -DHFAMP_BENCH=OFF "${flags[@]}"
(cd "$dir" && cpack >/dev/null)
deb="$(ls "$dir"/package/hfamp_*_"$(dpkg --print-architecture)".deb)"
"$root/tests/package/hardening_check.sh" "$deb"
echo "$deb"
