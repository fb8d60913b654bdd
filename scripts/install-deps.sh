#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulator need.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libpng-dev libfreetype-dev libasound2-dev libopus-dev libusb-1.0-0-dev
  libssl-dev libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  fonts-dejavu-core fonts-dejavu-extra fonts-paratype
  clang libclang-rt-14-dev util-linux
  libcpp-httplib-dev
  chromium chromium-driver python3-selenium tesseract-ocr tesseract-ocr-eng
  python3-websockets
  libsndfile1-dev libfftw3-dev
)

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
