#!/usr/bin/env bash
# The package as a new user meets it, in an emulated arm64 Debian bookworm
# root (mmdebstrap from the machine's own mirror, the programs run by
# qemu-user through binfmt_misc, no systemd running):
#   - "apt install ./hfamp_*.deb" resolves the Depends from the mirror; the
#     installed tree, and no systemctl from the maintainer scripts;
#   - the settings unit's own program makes /opt/set a read-only file
#     system of its own, and a save goes through the unit's remounts;
#   - my_temp and my_kevo answer in their two lines;
#   - getpack.sh updates from a signed local repository ("ALLOK"), refuses
#     one signed by another key ("KEVOE err 2") and finds nothing newer
#     ("KEVOE err 4");
#   - a purge removes the program and leaves /opt/set as it is.
#   tests/package/chroot_test.sh ARM64_DEB [ARM64_BUILD_DIR]
# Given a build folder, its settings_save_probe (when built) makes the save
# and the downloaded packages are kept in BUILD_DIR/chroot-cache for the
# next run. Everything that is mounted is mounted in a private mount
# namespace, and gone with it.
# Exit 0 passed, 1 failed ("FAIL: ..."), 77 skipped ("SKIP: ...": no root,
# no mount namespaces, no mmdebstrap, or no arm64 through qemu; with
# HFAMP_REQUIRE_PEERS=1 the last two fail instead).
set -euo pipefail
start=$SECONDS
script="$(realpath "$0")"

# ---------------------------------------------------------------------------
# Inside the private mount namespace: "$0 --inside WORK DEB BUILD_DIR".
inside() {
  work="$1" deb="$2" build="$3"
  rootfs="$work/root"
  tb=/tmp/hfamp-test  # the test's own things, in the root (the stand-ins name it)
  calls="$rootfs$tb/calls"
  image_in_root=""
  failures=0
  fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
  die() { echo "FAIL: $*" >&2; exit 1; }
  check() { local what="$1"; shift; "$@" || fail "$what"; }
  # shellcheck disable=SC2317  # run by check
  matches() { [[ "$2" =~ $1 ]]; }  # matches REGEX TEXT
  # A command in the root, with the stand-ins first on its PATH.
  in_root() {
    chroot "$rootfs" /usr/bin/env -i PATH="$tb/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
      HOME=/root LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"
  }
  # run_logged NAME COMMAND...: its output in WORK/NAME.log, shown on failure.
  run_logged() {
    local name="$1"
    shift
    if ! "$@" >"$work/$name.log" 2>&1; then
      tail -n 30 "$work/$name.log" >&2
      return 1
    fi
  }
  trap inside_cleanup EXIT
  trap 'exit 130' INT TERM

  local cache="$work/cache"
  [ -z "$build" ] || cache="$build/chroot-cache"
  mkdir -p "$cache"
  local sources
  sources="$(ls /etc/apt/sources.list.d/debian.sources 2>/dev/null || echo /etc/apt/sources.list)"
  [ -s "$sources" ] || die "no Debian mirror named in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"

  # ---- 1. a minimal arm64 root (never --mode=chrootless: bookworm's
  # maintainer scripts would then act on this machine) ----
  # The packages it downloads stay in the cache; unpacking under qemu is
  # most of the time, so dpkg does not sync each file.
  local t0=$SECONDS
  # shellcheck disable=SC2016  # $1 is mmdebstrap's, for the hooks
  run_logged mmdebstrap mmdebstrap --mode=root --variant=apt --arch=arm64 \
    --dpkgopt=force-unsafe-io --skip=cleanup/apt/lists --skip=essential/unlink --skip=download/empty \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="mount --bind '$cache' \"\$1/var/cache/apt/archives\"" \
    --customize-hook='umount "$1/var/cache/apt/archives"' \
    bookworm "$rootfs" "$sources" </dev/null || die "mmdebstrap of an arm64 bookworm root"
  echo "chroot test: arm64 root made in $((SECONDS - t0)) s"

  # No service starts in the root; the root's own /proc, /dev (the loop
  # devices), /sys and a /run of its own.
  printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
  chmod 755 "$rootfs/usr/sbin/policy-rc.d"
  mount -t proc proc "$rootfs/proc"
  mount --rbind /dev "$rootfs/dev"
  mount --rbind /sys "$rootfs/sys"
  mount -t tmpfs -o mode=755 tmpfs "$rootfs/run"
  mount --bind "$cache" "$rootfs/var/cache/apt/archives"
  [ ! -e "$rootfs/run/systemd/system" ] || die "the root looks as if systemd ran in it"

  # Stand-ins first on the PATH: each writes down its call (the maintainer
  # script it came from, and its caller), then does the real tool's work.
  mkdir -p "$rootfs$tb/bin"
  : >"$calls"
  cat >"$rootfs$tb/bin/stand-in" <<'STAND_IN'
#!/bin/sh
tool="${0##*/}"
# package/script (caller): tool arguments
printf '%s/%s (%s): %s\n' "${DPKG_MAINTSCRIPT_PACKAGE:-}" "${DPKG_MAINTSCRIPT_NAME:-}" \
  "$(cat "/proc/$PPID/comm" 2>/dev/null)" "$tool $*" >>/tmp/hfamp-test/calls
case "$tool" in
  systemctl)
    # No unit is running here.
    if [ "$1" = is-active ]; then [ "$2" = --quiet ] || echo inactive; exit 3; fi ;;
  systemd-run)
    # The command after "--", with the --setenv values.
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
      case "$1" in --setenv=*) export "${1#--setenv=}" ;; esac
      shift
    done
    [ $# -gt 1 ] || exit 1
    shift
    exec "$@" ;;
esac
[ ! -x "/usr/bin/$tool" ] || exec "/usr/bin/$tool" "$@"
exit 0
STAND_IN
  chmod 755 "$rootfs$tb/bin/stand-in"
  local tool
  for tool in systemctl systemd-run deb-systemd-invoke deb-systemd-helper; do
    ln -s stand-in "$rootfs$tb/bin/$tool"
  done
  # apt gives dpkg a PATH of its own.
  echo "DPkg::Path \"$tb/bin:/usr/sbin:/usr/bin:/sbin:/bin\";" >"$rootfs/etc/apt/apt.conf.d/99hfamp-test"
  # hfamp_calls TOOL: what hfamp's maintainer scripts themselves asked of
  # it (deb-systemd-helper's own "systemctl --root=/ preset" is offline).
  hfamp_calls() { grep -E "^hfamp/[a-z]+ \((hfamp\.)?(preinst|postinst|prerm|postrm)\): $1( |\$)" "$calls" || true; }

  # ---- 2. installed as the README has it, the Depends from the mirror ----
  local name version
  name="$(basename "$deb")"
  version="$(dpkg-deb -f "$deb" Version)"
  cp "$deb" "$rootfs/root/$name"
  t0=$SECONDS
  # (apt keeps no download unless told: here they go to the cache.)
  run_logged apt-install in_root sh -c \
    "cd /root && apt install -y -q --no-install-recommends -o APT::Keep-Downloaded-Packages=true ./$name" ||
    die "apt install ./$name in the root"
  echo "chroot test: apt install ./$name in $((SECONDS - t0)) s"
  # The cache keeps only what the mirror still has.
  run_logged apt-autoclean in_root apt-get -q autoclean || fail "apt-get autoclean of the cache"
  check "hfamp $version is installed" \
    test "$(in_root dpkg-query -W -f="\${db:Status-Abbrev}\${Version}" hfamp)" = "ii $version"
  local missing
  missing="$(in_root ldd /usr/bin/hfamp 2>&1 | grep 'not found' || true)"
  check "every library of /usr/bin/hfamp is in the root: $missing" test -z "$missing"
  local f
  for f in /usr/bin/hfamp /usr/bin/my_temp /usr/bin/my_kevo /opt/QuvZef/getpack.sh /opt/QuvZef/getpack2.sh /opt/sshshell; do
    check "$f is an installed program" test -x "$rootfs$f" -a -f "$rootfs$f"
  done
  for f in start.png img1.png img3.png status.png m5a.png; do
    check "backgrounds: $f" test -s "$rootfs/usr/share/hfamp/$f"
  done
  # Seen from inside the root: the fonts of the Depends behind the links.
  for f in /opt/fonts/PTS55F_W.ttf /opt/fonts/PTS75F_W.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf; do
    check "font $f is there" in_root test -s "$f"
  done
  # What the program and its scripts run, from the Depends (ip: my_kevo's,
  # through ifupdown).
  for tool in mount sudo ifup ifdown ip lsusb mkfs.ext4 e2fsck fallocate mountpoint; do
    check "$tool is in the root" in_root sh -c "command -v $tool >/dev/null"
  done
  local units="$rootfs/usr/lib/systemd/system" wants="$rootfs/etc/systemd/system/multi-user.target.wants" u
  for u in hfamp.service hfamp-settings.service; do
    check "unit $u is installed" test -f "$units/$u"
    check "unit $u is enabled" test -L "$wants/$u"
  done
  for f in setup.txt config_offset.txt interfaces; do
    check "the default /opt/set/$f is laid" cmp -s "$rootfs/usr/share/hfamp/defaults/$f" "$rootfs/opt/set/$f"
  done
  check "setup.txt is the owner's only" test "$(stat -c %a "$rootfs/opt/set/setup.txt")" = 600
  if [ -z "$(hfamp_calls "deb-systemd-helper enable hfamp.service")" ]; then
    fail "the postinst did not enable the units through deb-systemd-helper; the calls seen:"
    cat "$calls" >&2
  fi
  check "no systemctl from hfamp's scripts: $(hfamp_calls systemctl)" test -z "$(hfamp_calls systemctl)"
  check "no deb-systemd-invoke from hfamp's scripts: $(hfamp_calls deb-systemd-invoke)" test -z "$(hfamp_calls deb-systemd-invoke)"

  # ---- 3. the settings file system, and a save ----
  local exec_start
  exec_start="$(sed -n 's/^ExecStart=//p' "$units/hfamp-settings.service")"
  image_in_root="$(sed -n 's/^image=//p' "$rootfs$exec_start")"
  if [ -z "$exec_start" ] || [ -z "$image_in_root" ]; then die "no ExecStart or image in hfamp-settings.service"; fi
  if run_logged mount-settings in_root "$exec_start"; then
    settings_checks "$image_in_root" "after the settings unit's program"
    local probe="" content="KostFORW: 140"
    if [ -n "$build" ] && [ -f "$build/tests/settings_save_probe" ] &&
      [ "$(od -An -tx1 -j18 -N2 "$build/tests/settings_save_probe" | tr -d ' ')" = b700 ]; then
      probe="$build/tests/settings_save_probe"
    fi
    if [ -n "$probe" ]; then
      # The real settings writer and the platform's remounts.
      cp "$probe" "$rootfs$tb/settings_save_probe"
      check "a save through the unit's settings writer" \
        run_logged save in_root "$tb/settings_save_probe" config_offset.txt "$content"
    else
      # The platform's remount commands as the program runs them.
      check "a save between the unit's remounts" run_logged save in_root sh -c \
        "mount -o remount defaults,rw /opt/set && printf '%s' '$content' >/opt/set/config_offset.txt && mount -v -n -o remount -r /opt/set"
    fi
    if [ "$(cat "$rootfs/opt/set/config_offset.txt")" = "$content" ]; then
      echo "chroot test: /opt/set mounted and saved through ${probe:+settings_save_probe and }the unit's remounts"
    else
      fail "the saved file is not there"
    fi
    settings_checks "$image_in_root" "after the save"
    check "the root is writable after the save" in_root touch /var/lib/hfamp/.written
  else
    fail "the settings unit's program $exec_start"
  fi

  # ---- 4. my_temp and my_kevo in their two lines ----
  local out sysroot=()
  if ! ls "$rootfs"/sys/class/thermal/thermal_zone*/temp >/dev/null 2>&1; then
    # No thermal zone on this machine: one of a Pi's.
    mkdir -p "$rootfs$tb/sys/sys/class/thermal/thermal_zone0"
    echo cpu-thermal >"$rootfs$tb/sys/sys/class/thermal/thermal_zone0/type"
    echo 51540 >"$rootfs$tb/sys/sys/class/thermal/thermal_zone0/temp"
    sysroot=(HFAMP_SYSROOT="$tb/sys")
  fi
  out="$(in_root "${sysroot[@]}" my_temp 2>&1)" || fail "my_temp: exit $?: $out"
  if [ ${#sysroot[@]} -gt 0 ]; then
    check "my_temp prints [51.5, temp=51.5'C], not [$out]" test "$out" = $'51.5\ntemp=51.5\'C'
  else
    check "my_temp prints a temperature and the graphics one, not [$out]" \
      matches "^-?[0-9]+\\.[0-9]"$'\n'"temp=-?[0-9]+(\\.[0-9]+)?'C\$" "$out"
  fi
  local major="${version%%.*}" minor="${version#*.}"
  minor="${minor%%[!0-9]*}"
  local offered
  offered="$(printf '%02d.%03d' "$((10#$major))" "$((10#$minor))")"
  out="$(in_root my_kevo 2>&1)" || fail "my_kevo: exit $?: $out"
  check "my_kevo prints [$offered   000.000] and [No Conn] or an address, not [$out]" \
    matches "^$offered   000\\.000"$'\n'"(No Conn|[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)\$" "$out"

  # ---- 5. the unit's own update, from a signed local repository only ----
  mkdir -p "$rootfs/etc/apt/keyrings"
  cp "$work/repo-key.gpg" "$rootfs/etc/apt/keyrings/hfamp-test.gpg"
  chmod 644 "$rootfs/etc/apt/keyrings/hfamp-test.gpg"
  rm -f "$rootfs/etc/apt/sources.list" "$rootfs"/etc/apt/sources.list.d/*
  echo "deb [signed-by=/etc/apt/keyrings/hfamp-test.gpg] file:/srv/hfamp-repo ./" >"$rootfs/etc/apt/sources.list.d/hfamp-test.list"
  # use_repo NAME: the repository the unit's sources name is WORK/NAME.
  use_repo() { rm -rf "$rootfs/srv/hfamp-repo"; cp -a "$work/$1" "$rootfs/srv/hfamp-repo"; }
  # getpack CASE LAST: runs the update as the program does (its path, its
  # PATH); its output in $out, shown when the last line is not LAST.
  getpack() {
    : >"$calls"
    out="$(in_root /opt/QuvZef/getpack.sh 2>&1)" || true
    if [ "$(tail -n 1 <<<"$out")" != "$2" ]; then
      fail "getpack.sh, $1: the last line is not [$2]; it printed:"
      printf '%s\n' "$out" | sed 's/^/  /' >&2
    fi
  }
  installed() { in_root dpkg-query -W -f="\${Version}" hfamp; }
  local new
  new="$(cat "$work/repo-a/version")"
  t0=$SECONDS
  use_repo repo-a
  getpack "$new offered" ALLOK
  check "the update installed $new, not $(installed)" test "$(installed)" = "$new"
  local run_call
  run_call="$(grep '^/ (getpack.sh): systemd-run ' "$calls" || true)"
  check "the upgrade ran in a unit of its own, waited for: [$run_call]" grep -q -- ' --wait ' <<<"$run_call"
  check "the package was told it is the unit's own update: [$run_call]" grep -q -- ' --setenv=HFAMP_SELF_UPDATE=1 ' <<<"$run_call"
  check "no systemctl from hfamp's scripts in the update: $(hfamp_calls systemctl)" test -z "$(hfamp_calls systemctl)"
  check "no deb-systemd-invoke from hfamp's scripts in the update" test -z "$(hfamp_calls deb-systemd-invoke)"
  check "the update kept the saved settings" test "$(cat "$rootfs/opt/set/config_offset.txt" 2>/dev/null)" = "KostFORW: 140"
  settings_checks "$image_in_root" "after the update"

  use_repo repo-b
  getpack "a repository signed by another key" "KEVOE err 2"
  local reason
  reason="$(tail -n 2 <<<"$out" | head -n 1)"
  if ! grep -Eqi 'NO_PUBKEY|signature|not signed' <<<"$reason"; then
    fail "getpack.sh does not say the signature does not check: [$reason]; apt-get update says:"
    in_root apt-get update --error-on=any 2>&1 | sed 's/^/  /' >&2 || true
  fi
  check "a repository signed by another key leaves $new installed, not $(installed)" test "$(installed)" = "$new"
  check "nothing was installed from it" test -z "$(grep ': systemd-run ' "$calls" || true)"

  use_repo repo-a
  getpack "nothing newer" "KEVOE err 4"
  check "nothing newer leaves $new installed" test "$(installed)" = "$new"
  echo "chroot test: the three updates in $((SECONDS - t0)) s"

  # ---- 6. a purge: the program goes, /opt/set stays as it is ----
  : >"$calls"
  run_logged purge in_root apt-get purge -y -q hfamp || fail "apt-get purge hfamp in the root"
  local left
  left="$(in_root dpkg-query -W -f="\${db:Status-Status}" hfamp 2>/dev/null || true)"
  check "hfamp is purged, not [$left]" test -z "$left" -o "$left" = not-installed
  for f in /usr/bin/hfamp /usr/bin/my_temp /usr/bin/my_kevo /opt/QuvZef/getpack.sh /opt/sshshell "$exec_start" \
    /usr/lib/systemd/system/hfamp.service /usr/lib/systemd/system/hfamp-settings.service \
    /etc/systemd/system/multi-user.target.wants/hfamp.service /etc/systemd/system/multi-user.target.wants/hfamp-settings.service; do
    check "the purge removes $f" test ! -e "$rootfs$f" -a ! -L "$rootfs$f"
  done
  check "no systemctl from hfamp's scripts in the purge: $(hfamp_calls systemctl)" test -z "$(hfamp_calls systemctl)"
  check "the purge keeps the saved settings" test "$(cat "$rootfs/opt/set/config_offset.txt" 2>/dev/null)" = "KostFORW: 140"
  check "the purge keeps setup.txt" cmp -s "$work/setup.txt" "$rootfs/opt/set/setup.txt"
  check "the purge keeps the settings image" test -s "$rootfs$image_in_root"
  settings_checks "$image_in_root" "after the purge"

  [ "$failures" -eq 0 ]
}

# settings_checks IMAGE WHEN: /opt/set is the image, its own file system,
# read-only.
settings_checks() {
  local image="$1" when="$2" m="$rootfs/opt/set" info mopts fstype source sopts
  # The topmost mount on /opt/set: mount options, file system, source, its
  # super block's options.
  info="$(awk -v m="$m" '$5 == m { for (i = 7; $i != "-"; i++); l = $6 " " $(i + 1) " " $(i + 2) " " $(i + 3) }
    END { print l }' /proc/self/mountinfo)"
  if [ -z "$info" ]; then
    fail "/opt/set is not a mount point $when"
    return
  fi
  read -r mopts fstype source sopts <<<"$info"
  [ "$fstype" = ext4 ] || fail "/opt/set is $fstype, not the ext4 image, $when"
  local back
  back="$(losetup -n -O BACK-INO "$source" 2>/dev/null | tr -d ' ')"
  if [ -z "$back" ] || [ "$back" != "$(stat -c %i "$rootfs$image")" ]; then
    fail "/opt/set is $source, not a loop device of $image, $when"
  fi
  [[ "$mopts" == ro* || "$sopts" == ro* ]] || fail "/opt/set is writable $when ($mopts, $sopts)"
  in_root sh -c ': >/opt/set/.probe' 2>/dev/null && fail "a file could be made in /opt/set $when"
  [ -f "$rootfs/opt/set/setup.txt" ] || fail "setup.txt is not in /opt/set $when"
}

# Deepest first: every mount under the root, then the image's loop devices.
# shellcheck disable=SC2317  # run by trap
inside_cleanup() {
  local status=$? m
  awk -v r="$rootfs" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  [ -z "$image_in_root" ] || detach_loops "$rootfs$image_in_root"
  exit "$status"
}

# detach_loops FILE: the loop devices whose backing file is FILE.
# shellcheck disable=SC2317  # run by the cleanups
detach_loops() {
  [ -e "$1" ] || return 0
  local ino dev
  ino="$(stat -c %i "$1")"
  dev="$(stat -c '%Hd:%Ld' "$1")"
  losetup -l -n -O NAME,BACK-INO,BACK-MAJ:MIN 2>/dev/null | while read -r loop i d; do
    if [ "$i" = "$ino" ] && [ "$d" = "$dev" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  done
}

if [ "${1:-}" = --inside ]; then
  shift
  status=0
  inside "$@" || status=1
  exit "$status"
fi

# ---------------------------------------------------------------------------
# Outside: the checks before, the repositories, the namespace, the cleanup.
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 ARM64_DEB [ARM64_BUILD_DIR]" >&2
  exit 2
fi
deb="$(realpath "$1")"
build=""
[ $# -lt 2 ] || build="$(realpath "$2")"
skip() { echo "SKIP: $*" >&2; exit 77; }
# What the emulated root needs: a failure where the run is required.
need() {
  if [ "${HFAMP_REQUIRE_PEERS:-0}" = 1 ]; then
    echo "FAIL: $* (HFAMP_REQUIRE_PEERS=1)" >&2
    exit 1
  fi
  skip "$@"
}
[ -f "$deb" ] || { echo "FAIL: no package $deb" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || { echo "FAIL: $deb is not an arm64 package" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "the emulated root needs root"
unshare --mount true 2>/dev/null || skip "no mount namespaces here"
[ -e /dev/loop-control ] || skip "no loop devices here"
for tool in mmdebstrap arch-test gpg dpkg-scanpackages; do
  command -v "$tool" >/dev/null || need "$tool is not installed (packages mmdebstrap arch-test gpg dpkg-dev)"
done
arch-test arm64 >/dev/null 2>&1 || need "arm64 programs do not run here (qemu-user-static and its binfmt_misc entry)"

work="$(mktemp -d /tmp/hfamp-chroot.XXXXXX)"
export GNUPGHOME="$work/gnupg"
# shellcheck disable=SC2317  # run by trap
outside_cleanup() {
  local status=$?
  gpgconf --kill gpg-agent 2>/dev/null || true
  # Whatever still runs in the root was started here.
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$work/root" ]; then
      echo "FAIL: process ${p#/proc/} ($(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)) left running in the root" >&2
      kill -9 "${p#/proc/}" 2>/dev/null || true
      status=1
    fi
  done
  if [ -e "$work/root/var/lib/hfamp/settings.img" ]; then
    detach_loops "$work/root/var/lib/hfamp/settings.img"
  fi
  # The mounts were the namespace's: here the root is plain folders.
  if awk -v r="$work" 'index($5, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "FAIL: mounts left under $work; not removed" >&2
    status=1
  else
    rm -rf --one-file-system "$work"
  fi
  echo "chroot test: $((SECONDS - start)) s"
  exit "$status"
}
trap outside_cleanup EXIT
trap 'exit 130' INT TERM

# The newer packages from the same one, in a repository each: A offers
# VERSION.1 signed with the key the root trusts, B VERSION.2 signed with
# another key.
version="$(dpkg-deb -f "$deb" Version)"
mkdir -m 700 "$GNUPGHOME"
gpg_q() { gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
gpg_q --quick-gen-key "hfamp test repository <repo@hfamp.invalid>" ed25519 sign never
gpg_q --quick-gen-key "hfamp other key <other@hfamp.invalid>" ed25519 sign never
fingerprint() { gpg_q --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'; }
trusted="$(fingerprint repo@hfamp.invalid)"
other="$(fingerprint other@hfamp.invalid)"
gpg_q --export "$trusted" >"$work/repo-key.gpg"
make_repo() {  # DIR VERSION KEY
  local dir="$work/$1" unpacked="$work/unpacked"
  mkdir -p "$dir"
  rm -rf "$unpacked"
  dpkg-deb -R "$deb" "$unpacked"
  sed -i "s/^Version: .*/Version: $2/" "$unpacked/DEBIAN/control"
  dpkg-deb -b "$unpacked" "$dir/hfamp_$2_arm64.deb" >/dev/null
  rm -rf "$unpacked"
  (cd "$dir" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
  {
    echo "Origin: hfamp-test"
    echo "Label: hfamp-test"
    echo "Date: $(LC_ALL=C date -u -R)"
    echo "Architectures: arm64"
    echo "SHA256:"
    printf ' %s %s Packages\n' "$(sha256sum <"$dir/Packages" | cut -d' ' -f1)" "$(stat -c %s "$dir/Packages")"
  } >"$dir/Release"
  gpg_q --yes --local-user "$3" --clearsign -o "$dir/InRelease" "$dir/Release"
  gpg_q --yes --local-user "$3" --armor --detach-sign -o "$dir/Release.gpg" "$dir/Release"
  echo "$2" >"$dir/version"
  chmod -R a+rX "$dir"
}
make_repo repo-a "$version.1" "$trusted"
make_repo repo-b "$version.2" "$other"
gpgconf --kill gpg-agent 2>/dev/null || true
# The defaults as the package lays them, for the purge's check.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/hfamp/defaults/setup.txt >"$work/setup.txt"

status=0
unshare --mount --propagation private bash "$script" --inside "$work" "$deb" "$build" || status=$?
if [ "$status" -eq 0 ]; then
  echo "chroot test: $(basename "$deb") in an arm64 root: installed, /opt/set saved, updated from a signed repository, purged"
fi
exit "$status"
