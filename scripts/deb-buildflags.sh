#!/usr/bin/env bash
# Prints, one a line, the cmake arguments that give a build the flags of a
# Debian package: dpkg-buildflags with all its hardening (stack protector,
# fortify, format checks, relro, bind now, PIE) for ARCH, the package's
# architecture (this machine's when none is given).
#   mapfile -t flags < <(scripts/deb-buildflags.sh arm64)
# The package is stripped, so the flags' -g would only slow the build; the
# build type chooses the optimisation (its -O comes after dpkg's -O2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-}"
cd "$root"  # dpkg-buildflags maps this folder out of the debug paths
export DEB_BUILD_MAINT_OPTIONS="hardening=+all${DEB_BUILD_MAINT_OPTIONS:+ $DEB_BUILD_MAINT_OPTIONS}"
get() {
  local flags
  if [ -n "$arch" ]; then flags="$(DEB_HOST_ARCH="$arch" dpkg-buildflags --get "$1")"
  else flags="$(dpkg-buildflags --get "$1")"; fi
  local out=() f
  for f in $flags; do [ "$f" = -g ] || out+=("$f"); done
  echo "${out[*]}"
}
cppflags="$(get CPPFLAGS)"
ldflags="$(get LDFLAGS)"
echo "-DCMAKE_C_FLAGS=$cppflags $(get CFLAGS)"
echo "-DCMAKE_CXX_FLAGS=$cppflags $(get CXXFLAGS)"
echo "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
echo "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
echo "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
