#!/usr/bin/env bash
# Builds hfamp for a Raspberry Pi target with Debian's cross compiler, runs
# the unit tests under qemu-user, builds the Debian package (with a Debian
# package's build flags, dpkg-buildflags for the target), installs it into
# an empty root, checks the program's hardening, prints the start-up
# figures under qemu and, for arm64, runs the package end to end in an
# emulated Debian root (tests/package/chroot_test.sh, about 2.5 min).
#   scripts/cross-test.sh [--jobs N] [--package-only] arm64|armhf [BUILD_DIR]
#     --jobs N        at most N build jobs and N tests at a time (also JOBS=N;
#                     default: every core, twice as many tests)
#     --package-only  the package and its checks alone: no tests, no qemu,
#                     no start-up figures, no emulated root
#   HFAMP_CHROOT_TEST=0 leaves the emulated root out.
# Installs what it needs (the target's architecture is added to dpkg).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() { echo "usage: $0 [--jobs N] [--package-only] arm64|armhf [BUILD_DIR]" >&2; exit 2; }
jobs="${JOBS:-}"
package_only=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    --package-only) package_only=1; shift ;;
    -*) usage ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -ge 1 ] && [ ${#args[@]} -le 2 ] || usage
if [ -n "$jobs" ] && ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "cross-test: --jobs/JOBS takes a number of jobs, not '$jobs'" >&2
  exit 2
fi
arch="${args[0]}"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64; binfmt=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf; qemu=qemu-arm; binfmt=qemu-arm ;;
  *) usage ;;
esac
dir="${args[1]:-$root/build-$arch}"
if [ -n "$jobs" ]; then
  test_jobs="$jobs"
else
  jobs="$(nproc 2>/dev/null || echo 2)"
  test_jobs="$((jobs * 2))"  # the tests under qemu wait as much as they run
fi

# Same libraries as the build machine's, in the target's architecture.
PACKAGES=(
  "crossbuild-essential-$arch" dpkg-dev
  "libpng-dev:$arch" "libfreetype-dev:$arch" "libasound2-dev:$arch" "libopus-dev:$arch"
  "libusb-1.0-0-dev:$arch" "libssl-dev:$arch" "libglib2.0-dev:$arch" "libfftw3-dev:$arch"
  "libsndfile1-dev:$arch" "libcpp-httplib-dev:$arch" "libboost-dev:$arch" nlohmann-json3-dev
)
[ "$package_only" -eq 1 ] || PACKAGES+=(qemu-user-static "libgtest-dev:$arch" "libgmock-dev:$arch")
# The emulated root of the package's end-to-end test.
chroot_test=0
if [ "$package_only" -eq 0 ] && [ "$arch" = arm64 ] && [ "${HFAMP_CHROOT_TEST:-1}" != 0 ]; then
  chroot_test=1
  PACKAGES+=(mmdebstrap arch-test gpg gpg-agent)
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ "$package_only" -eq 1 ]; then "$root/scripts/install-deps.sh" --build; else "$root/scripts/install-deps.sh"; fi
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

# A Debian package's flags for the target; the unit tests are built with
# them too, so they test the program the package carries.
mapfile -t flags < <("$root/scripts/deb-buildflags.sh" "$arch")

if [ "$package_only" -eq 1 ]; then
  # What the unit runs: a Release build at /usr, the package and its checks.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHFAMP_WERROR=ON \
    -DHFAMP_TESTS=OFF -DHFAMP_BENCH=OFF "${flags[@]}" >/dev/null
  ninja -C "$dir" -j "$jobs"
  status=0
  (cd "$dir" && cpack >/dev/null)
  deb="$(ls "$dir"/package/hfamp_*_"$arch".deb)"
  "$root/tests/package/install_test.sh" "$deb" || status=$?
  "$root/tests/package/hardening_check.sh" "$deb" || status=$?
  echo "$deb"
  exit "$status"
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
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DHFAMP_WERROR=ON -DHFAMP_TESTS=ON \
  -DHFAMP_BENCH=OFF -DHFAMP_FUZZ_REPLAY=OFF -DHFAMP_TEST_LAYERS=unit "${flags[@]}" >/dev/null
ninja -C "$dir" -j "$jobs"

# The start-up figures run beside the tests: a minute of the simulator.
figures="$dir/startup-figures.txt"
/usr/bin/python3 "$root/bench/startup_figures.py" "$dir/hfamp-sim" --label "$arch under qemu" >"$figures" 2>&1 &
figures_pid=$!

status=0
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 900) || status=$?

(cd "$dir" && cpack >/dev/null)
deb="$(ls "$dir"/package/hfamp_*_"$arch".deb)"
"$root/tests/package/install_test.sh" "$deb" || status=$?
"$root/tests/package/hardening_check.sh" "$deb" || status=$?

wait "$figures_pid" || status=$?
# After the figures, which it would slow down. 77: skipped.
if [ "$chroot_test" -eq 1 ]; then
  chroot_status=0
  "$root/tests/package/chroot_test.sh" "$deb" "$dir" || chroot_status=$?
  [ "$chroot_status" -eq 0 ] || [ "$chroot_status" -eq 77 ] || status="$chroot_status"
fi
cat "$figures"
exit "$status"
