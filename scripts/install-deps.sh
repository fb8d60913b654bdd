#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulator need.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

#   scripts/install-deps.sh            everything: build, tests, simulator
#   scripts/install-deps.sh --build    only what building the programs needs (the unit)

# What the programs are built from.
PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libpng-dev libfreetype-dev libasound2-dev libopus-dev libusb-1.0-0-dev
  libssl-dev libglib2.0-dev libfftw3-dev
  libcpp-httplib-dev libsndfile1-dev
  libboost-dev nlohmann-json3-dev
  fonts-paratype
)
if [ "${1:-}" != "--build" ]; then
  # The tests, benchmarks, fuzzers, the simulator's fonts and the peers we test against.
  PACKAGES+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    fonts-dejavu-core fonts-dejavu-extra
    clang libclang-rt-14-dev util-linux
    chromium chromium-driver python3-selenium
    python3-websockets ifupdown shellcheck curl openssl
    lintian e2fsprogs
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
