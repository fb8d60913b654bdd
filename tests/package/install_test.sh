#!/usr/bin/env bash
# Installs the Debian package into an empty root with dpkg --root and checks
# that the files are in place, that the defaults are laid only where the unit
# has no file, that neither an upgrade nor a purge touches the settings, that
# the services are enabled on the first install only, and that the
# maintainer scripts ask systemd only where it runs (in a private mount
# namespace; skipped without root).
#   tests/package/install_test.sh hfamp_VERSION_ARCH.deb
set -euo pipefail
deb="$(realpath "$1")"
arch="$(dpkg-deb -f "$deb" Architecture)"
root="$(mktemp -d /tmp/hfamp-root.XXXXXX)"
work="$(mktemp -d /tmp/hfamp-scripts.XXXXXX)"
trap 'rm -rf "$root" "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; "$@" || fail "$what"; }

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# systemctl and deb-systemd-invoke as the scripts would find them: they
# write down each call. In an offline root there must be none.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
: >"$work/calls"
# The maintainer scripts run outside the empty root (it has no shell) and
# find it in DPKG_ROOT; the libraries of Depends are not in it.
dpkg_root() {
  if ! PATH="$work/bin:$PATH" dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends \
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
check "service: only on a board with a device tree" grep -qx "ConditionPathExists=/proc/device-tree/compatible" "$unit"
check "service: after the settings file system" grep -q "^After=.*hfamp-settings.service" "$unit"
settings_unit="$root/usr/lib/systemd/system/hfamp-settings.service"
check "settings unit" test -f "$settings_unit"
check "settings unit: before the program" grep -qx "Before=hfamp.service" "$settings_unit"
check "settings unit: started at boot" grep -qx "WantedBy=multi-user.target" "$settings_unit"
mount_settings="$(sed -n 's/^ExecStart=//p' "$settings_unit" 2>/dev/null || true)"
check "settings unit: its program is installed" test -n "$mount_settings" -a -x "$root$mount_settings"

# Enabled on the first install, as deb-systemd-helper does it in DPKG_ROOT.
wants="$root/etc/systemd/system/multi-user.target.wants"
check "first install enables the service" test -L "$wants/hfamp.service"
check "first install enables the settings file system" test -L "$wants/hfamp-settings.service"

# The font table's paths lead to Debian's PT Sans.
check "font link PTS55F_W.ttf" test "$(readlink "$root/opt/fonts/PTS55F_W.ttf")" = /usr/share/fonts/truetype/paratype/PTS55F.ttf
check "font link PTS75F_W.ttf" test "$(readlink "$root/opt/fonts/PTS75F_W.ttf")" = /usr/share/fonts/truetype/paratype/PTS75F.ttf

# Defaults laid where none was, setup.txt for its owner only.
for f in setup.txt config_offset.txt interfaces; do
  check "defaults: /opt/set/$f" cmp -s "$root/usr/share/hfamp/defaults/$f" "$root/opt/set/$f"
done
check "setup.txt is the owner's only" test "$(stat -c %a "$root/opt/set/setup.txt")" = 600
depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
for dep in fonts-paratype fonts-dejavu-core libopus0 sudo ifupdown iproute2 usbutils e2fsprogs mount; do
  check "Depends names $dep" grep -qx "$dep" <<<"$depends"
done

# The unit's own settings survive a reinstall; a missing one is laid again.
# An administrator's "systemctl disable hfamp" survives it too.
echo "MAXbank: 7" >"$root/opt/set/setup.txt"
echo "tune" >"$root/opt/set/atu_ant1_b3.txt"
rm "$root/opt/set/config_offset.txt"
rm -f "$wants/hfamp.service"
dpkg_root -i "$deb"
check "an upgrade keeps the service disabled" test ! -e "$wants/hfamp.service"
check "an upgrade keeps the settings file system enabled" test -L "$wants/hfamp-settings.service"
check "reinstall keeps setup.txt" test "$(cat "$root/opt/set/setup.txt")" = "MAXbank: 7"
check "reinstall keeps a tune file" test "$(cat "$root/opt/set/atu_ant1_b3.txt")" = "tune"
check "reinstall lays a missing default" cmp -s "$root/usr/share/hfamp/defaults/config_offset.txt" "$root/opt/set/config_offset.txt"

# A purge removes the program and leaves the settings.
dpkg_root --purge hfamp
check "purge removes the program" test ! -e "$root/usr/bin/hfamp"
check "purge removes the service" test ! -e "$unit"
check "purge keeps the settings" test "$(cat "$root/opt/set/setup.txt")" = "MAXbank: 7"
check "purge removes the enablement" test ! -e "$wants/hfamp-settings.service"
check "no systemctl in an offline root" test ! -s "$work/calls"
[ ! -s "$work/calls" ] || cat "$work/calls" >&2

# The maintainer scripts on a live system, with and without systemd: in a
# private mount namespace whose /run and /opt are its own, with a stand-in
# deb-systemd-helper too (it answers was-enabled with $work/was-enabled).
scripts_run() {
  # scripts_run SYSTEMD(0|1) SCRIPT ARGS...: the calls the script made
  local systemd="$1" script="$2"
  shift 2
  : >"$work/calls"
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private sh -c '
    set -e
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /opt
    if [ "$1" = 1 ]; then mkdir -p /run/systemd/system; fi
    shift
    PATH="$WORK/bin:$PATH" "$@" >/dev/null 2>&1' sh "$systemd" "$work/control/$script" "$@" ||
    echo "exit $?" >>"$work/calls"
  # unmask and was-enabled come with every enable: only what they decide counts
  { grep -v -e ' unmask ' -e ' was-enabled ' "$work/calls" || true; } | LC_ALL=C sort | tr '\n' ';'
}
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "SKIP: the maintainer scripts on a live system need root and mount namespaces" >&2
else
  dpkg-deb -e "$deb" "$work/control"
  # shellcheck disable=SC2016  # the stand-in's own expansions
  printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s/calls"\n[ "$1 $2" != "--quiet was-enabled" ] || exit "$(cat "%s/was-enabled")"\n' \
    "$work" "$work" >"$work/bin/deb-systemd-helper"
  chmod 755 "$work/bin/deb-systemd-helper"
  export WORK="$work"
  dsh="deb-systemd-helper"
  dsi="deb-systemd-invoke"
  reload="systemctl --system daemon-reload"
  s=hfamp-settings.service
  h=hfamp.service
  # systemd running | was-enabled's status | script and arguments | the calls, sorted
  #   | environment (the unit's own update: no restart under the program waiting for it)
  cases=(
    "1|0|postinst configure|$dsh enable $s;$dsh enable $h;$dsi start $s;$dsi start $h;$reload;"
    "1|1|postinst configure 1.60|$dsh update-state $s;$dsh update-state $h;$dsi restart $h;$dsi start $s;$reload;"
    "1|0|postinst abort-upgrade 1.62|$dsh enable $s;$dsh enable $h;$dsi restart $h;$dsi start $s;$reload;"
    "1|1|postinst configure 1.60|$dsh update-state $s;$dsh update-state $h;$dsi start $s;$reload;|HFAMP_SELF_UPDATE=1"
    "0|0|postinst configure|$dsh enable $s;$dsh enable $h;"
    "0|1|postinst configure 1.60|$dsh update-state $s;$dsh update-state $h;"
    "0|0|postinst abort-upgrade 1.62|$dsh enable $s;$dsh enable $h;"
    "1|0|prerm remove|$dsi stop $h;"
    "1|0|prerm upgrade 1.62|"
    "0|0|prerm remove|"
    "1|0|postrm remove|$dsh mask $s;$dsh mask $h;$reload;"
    "0|0|postrm remove|$dsh mask $s;$dsh mask $h;"
    "0|0|postrm purge|$dsh purge $s;$dsh purge $h;"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r systemd enabled run expected environment <<<"$c"
    echo "$enabled" >"$work/was-enabled"
    # shellcheck disable=SC2086,SC2163  # $run: words; $environment: NAME=VALUE
    got="$(if [ -n "$environment" ]; then export "$environment"; fi; scripts_run "$systemd" $run)"
    [ "$got" = "$expected" ] ||
      fail "$run (systemd $systemd, was-enabled $enabled${environment:+, $environment}): made '$got', not '$expected'"
  done
fi

# Debian's own checks: no error. The placeholder maintainer address is
# known and named here, not hidden in the package.
if command -v lintian >/dev/null; then
  suppress=()
  if dpkg-deb -f "$deb" Maintainer | grep -q '@localhost>$'; then
    echo "NOTE: the maintainer address is the placeholder; set HFAMP_DEB_MAINTAINER" >&2
    suppress=(--suppress-tags "bogus-mail-host,bogus-mail-host-in-debian-changelog")
  fi
  check "lintian finds no error" bash -c 'set -o pipefail
    lintian --fail-on error "$@" 2>&1 | { grep -v "running with root privileges" || true; } >&2' lintian \
    "${suppress[@]}" "$deb"
else
  echo "SKIP: lintian is not installed" >&2
fi

if [ "$failures" -ne 0 ]; then
  echo "package install test: $failures failure(s)" >&2
  exit 1
fi
echo "package install test: $(basename "$deb") installs into an empty root with its files in place"
