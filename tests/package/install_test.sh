#!/usr/bin/env bash
# Installs the Debian package into an empty root with dpkg --root and checks
# that the files are in place, that the defaults are laid only where the unit
# has no file, and that neither an upgrade nor a purge touches the settings.
#   tests/package/install_test.sh hfamp_VERSION_ARCH.deb
set -euo pipefail
deb="$(realpath "$1")"
arch="$(dpkg-deb -f "$deb" Architecture)"
root="$(mktemp -d /tmp/hfamp-root.XXXXXX)"
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; "$@" || fail "$what"; }

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The maintainer scripts run outside the empty root (it has no shell) and
# find it in DPKG_ROOT; the libraries of Depends are not in it.
dpkg_root() {
  if ! dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends \
    --force-architecture --no-triggers "$@" >"$root.log" 2>&1; then
    cat "$root.log" >&2
    rm -f "$root.log"
    echo "FAIL: dpkg $*" >&2
    exit 1
  fi
  rm -f "$root.log"
}

dpkg_root -i "$deb"
check "the package is installed" sh -c "dpkg --root='$root' -s hfamp 2>/dev/null | grep -q '^Status: install ok installed'"

# The program, for the package's architecture.
check "usr/bin/hfamp is a program" test -x "$root/usr/bin/hfamp"
case "$arch" in
  arm64) machine="ARM aarch64" ;;
  armhf) machine="ARM, EABI5" ;;
  amd64) machine="x86-64" ;;
  *) machine="" ;;
esac
if command -v file >/dev/null && [ -n "$machine" ]; then
  check "usr/bin/hfamp is built for $arch" sh -c "file -L '$root/usr/bin/hfamp' | grep -q '$machine'"
fi

# The backgrounds beside the service's working directory.
for png in start.png img1.png img3.png status.png m5a.png; do
  check "backgrounds: $png" test -s "$root/usr/share/hfamp/$png"
done
unit="$root/usr/lib/systemd/system/hfamp.service"
check "the service unit" test -f "$unit"
check "service: program" grep -qx "ExecStart=/usr/bin/hfamp" "$unit"
check "service: working directory" grep -qx "WorkingDirectory=/usr/share/hfamp" "$unit"
check "service: restart on failure" grep -qx "Restart=on-failure" "$unit"
check "service: started at boot" grep -qx "WantedBy=multi-user.target" "$unit"

# The font table's paths lead to Debian's PT Sans.
check "font link PTS55F_W.ttf" test "$(readlink "$root/opt/fonts/PTS55F_W.ttf")" = /usr/share/fonts/truetype/paratype/PTS55F.ttf
check "font link PTS75F_W.ttf" test "$(readlink "$root/opt/fonts/PTS75F_W.ttf")" = /usr/share/fonts/truetype/paratype/PTS75F.ttf

# Defaults laid where none was, setup.txt for its owner only.
for f in setup.txt config_offset.txt interfaces; do
  check "defaults: /opt/set/$f" cmp -s "$root/usr/share/hfamp/defaults/$f" "$root/opt/set/$f"
done
check "setup.txt is the owner's only" test "$(stat -c %a "$root/opt/set/setup.txt")" = 600
check "Depends names the fonts" sh -c "dpkg-deb -f '$deb' Depends | grep -q fonts-paratype"
check "Depends names the libraries" sh -c "dpkg-deb -f '$deb' Depends | grep -q libopus0"

# The unit's own settings survive a reinstall; a missing one is laid again.
echo "MAXbank: 7" >"$root/opt/set/setup.txt"
echo "tune" >"$root/opt/set/atu_ant1_b3.txt"
rm "$root/opt/set/config_offset.txt"
dpkg_root -i "$deb"
check "reinstall keeps setup.txt" test "$(cat "$root/opt/set/setup.txt")" = "MAXbank: 7"
check "reinstall keeps a tune file" test "$(cat "$root/opt/set/atu_ant1_b3.txt")" = "tune"
check "reinstall lays a missing default" cmp -s "$root/usr/share/hfamp/defaults/config_offset.txt" "$root/opt/set/config_offset.txt"

# A purge removes the program and leaves the settings.
dpkg_root --purge hfamp
check "purge removes the program" test ! -e "$root/usr/bin/hfamp"
check "purge removes the service" test ! -e "$unit"
check "purge keeps the settings" test "$(cat "$root/opt/set/setup.txt")" = "MAXbank: 7"

if [ "$failures" -ne 0 ]; then
  echo "package install test: $failures failure(s)" >&2
  exit 1
fi
echo "package install test: $(basename "$deb") installs into an empty root with its files in place"
