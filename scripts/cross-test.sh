#!/usr/bin/env bash
# Builds hfamp for a Raspberry Pi target with Debian's cross compiler, runs
# the unit tests under qemu-user, builds the Debian package and installs it
# into an empty root, and prints the start-up figures under qemu.
#   scripts/cross-test.sh arm64|armhf [BUILD_DIR]
# Installs what it needs (the target's architecture is added to dpkg).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-}"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64; binfmt=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf; qemu=qemu-arm; binfmt=qemu-arm ;;
  *) echo "usage: $0 arm64|armhf [BUILD_DIR]" >&2; exit 2 ;;
esac
dir="${2:-$root/build-$arch}"
jobs="$(nproc 2>/dev/null || echo 2)"

# Same libraries as the build machine's, in the target's architecture.
PACKAGES=(
  "crossbuild-essential-$arch" qemu-user-static dpkg-dev
  "libpng-dev:$arch" "libfreetype-dev:$arch" "libasound2-dev:$arch" "libopus-dev:$arch"
  "libusb-1.0-0-dev:$arch" "libssl-dev:$arch" "libglib2.0-dev:$arch" "libfftw3-dev:$arch"
  "libgtest-dev:$arch" "libgmock-dev:$arch" "libsndfile1-dev:$arch" "libcpp-httplib-dev:$arch"
)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
"$root/scripts/install-deps.sh"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The death tests start their own program again: the kernel must hand the
# target's programs to qemu (binfmt_misc), as qemu-user-static sets up.
binfmt_dir=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt_dir/$binfmt" ]; then
  [ -e "$binfmt_dir/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$binfmt_dir" 2>/dev/null || true
  if [ -e "$binfmt_dir/register" ] && [ -f "/usr/lib/binfmt.d/$binfmt.conf" ]; then
    $SUDO sh -c "cat /usr/lib/binfmt.d/$binfmt.conf > $binfmt_dir/register" || true
  fi
fi
if [ ! -e "$binfmt_dir/$binfmt" ]; then
  echo "cross-test: $arch programs do not start through qemu (binfmt_misc $binfmt is not registered)" >&2
  exit 1
fi

# What the unit runs: a Release build at /usr. The tests of the unit layer
# (qemu-user starts no program of another architecture without binfmt).
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHFAMP_WERROR=ON \
  -DHFAMP_BENCH=OFF -DHFAMP_FUZZ_REPLAY=OFF -DHFAMP_TEST_LAYERS=unit >/dev/null
ninja -C "$dir" -j "$jobs"

# The start-up figures run beside the tests: a minute of the simulator.
figures="$dir/startup-figures.txt"
/usr/bin/python3 "$root/bench/startup_figures.py" "$dir/hfamp-sim" --label "$arch under qemu" >"$figures" 2>&1 &
figures_pid=$!

status=0
(cd "$dir" && ctest --output-on-failure -j "$((jobs * 2))" --timeout 900) || status=$?

(cd "$dir" && cpack >/dev/null)
deb="$(ls "$dir"/package/hfamp_*_"$arch".deb)"
"$root/tests/package/install_test.sh" "$deb" || status=$?

wait "$figures_pid" || status=$?
cat "$figures"
exit "$status"
