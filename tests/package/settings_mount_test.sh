#!/usr/bin/env bash
# The settings file system as the package makes it: the installed tree
# (cmake --install of BUILD_DIR into a staging root), the settings unit's own
# ExecStart, and saves through the unit's real remount commands, in a
# private mount namespace whose /opt and /var/lib are its own. Needs root;
# skipped (77) without it.
#   tests/package/settings_mount_test.sh BUILD_DIR SAVE_PROBE
set -euo pipefail
build="$(realpath "$1")"
probe="$(realpath "$2")"
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "SKIP: needs root and mount namespaces" >&2
  exit 77
fi
for tool in mkfs.ext4 e2fsck losetup mountpoint; do
  command -v "$tool" >/dev/null || PATH="$PATH:/sbin:/usr/sbin"
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool here" >&2; exit 77; }
done
if [ ! -e /dev/loop-control ]; then
  echo "SKIP: no loop devices here" >&2
  exit 77
fi
stage="$(mktemp -d /tmp/hfamp-stage.XXXXXX)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --component unit >/dev/null
unit="$(find "$stage" -path '*/systemd/system/hfamp-settings.service' | head -1)"
[ -n "$unit" ] || { echo "FAIL: no hfamp-settings.service in the installed tree" >&2; exit 1; }
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
image="$(sed -n 's/^image=//p' "$stage$exec_start")"
export STAGE="$stage" EXEC_START="$exec_start" IMAGE="$image" PROBE="$probe"

# Each case in a fresh namespace: SETUP lays the folder out, the unit's
# ExecStart runs, CHECK prints "FAIL: ..." for what is wrong.
cat >"$stage/case.sh" <<'CASE'
set -u
fail() { echo "FAIL: $CASE: $*"; }
# Writable, as the kernel has it: the topmost mount on the path and its
# file system both read-write.
writable() {
  awk -v m="$1" '$5 == m { for (i = 7; $i != "-"; i++); w = ($6 ~ /^rw/ && $(i + 3) ~ /^rw/) }
    END { exit !w }' /proc/self/mountinfo
}
fs_type() { awk -v m="$1" '$5 == m { for (i = 7; $i != "-"; i++); t = $(i + 1) } END { print t }' /proc/self/mountinfo; }
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /var/lib
mkdir -p /opt/set
eval "$SETUP"
"$STAGE$EXEC_START" >/dev/null || fail "ExecStart exited $?"
eval "$CHECK"
umount /opt/set 2>/dev/null || true
CASE
run_case() { unshare --mount --propagation private bash "$stage/case.sh"; }

# The cases' SETUP and CHECK are expanded by case.sh, not here.
# shellcheck disable=SC2016
fails="$(
  # A plain folder, as on a stock system: its files move into a new image;
  # a save goes through the real remounts and leaves the folder read-only,
  # and the file systems around it and under the image writable.
  CASE="plain folder" SETUP='echo "MAXbank: 3" >/opt/set/setup.txt; chmod 600 /opt/set/setup.txt' CHECK='
    mountpoint -q /opt/set || fail "/opt/set is not a mount point"
    [ "$(fs_type /opt/set)" = ext4 ] || fail "/opt/set is $(fs_type /opt/set), not the ext4 image"
    [ -f "$IMAGE" ] || fail "no image at $IMAGE"
    [ "$(cat /opt/set/setup.txt)" = "MAXbank: 3" ] || fail "setup.txt not moved into the image"
    [ "$(stat -c %a /opt/set/setup.txt)" = 600 ] || fail "setup.txt lost its mode"
    writable /opt/set && fail "/opt/set writable after the mount"
    out="$("$PROBE" config_offset.txt "KostFORW: 140" 2>&1)" || fail "save: $out"
    [ "$(cat /opt/set/config_offset.txt)" = "KostFORW: 140" ] || fail "saved file not there"
    writable /opt/set && fail "/opt/set writable after the save"
    # On the unit both are the root file system.
    for around in /opt /var/lib; do
      writable $around && touch $around/probe || fail "the file system of $around left read-only"
    done
  ' run_case

  # After a reboot: the image is there, the folder under it no longer counts.
  CASE="image from an earlier boot" SETUP='
    mkdir -p "${IMAGE%/*}"; truncate -s 16M "$IMAGE"; mkfs.ext4 -q -F "$IMAGE"
    d="$(mktemp -d)"; mount -o loop "$IMAGE" "$d"; echo "tune" >"$d/atu_ant1.txt"; umount "$d"
    echo "stale" >/opt/set/atu_ant1.txt' CHECK='
    [ "$(cat /opt/set/atu_ant1.txt)" = "tune" ] || fail "the image is not what /opt/set shows"
    writable /opt/set && fail "/opt/set writable after the mount"
    out="$("$PROBE" atu_ant1.txt "tune 2" 2>&1)" || fail "save: $out"
    [ "$(cat /opt/set/atu_ant1.txt)" = "tune 2" ] || fail "saved file not there"
    writable /opt/set && fail "/opt/set writable after the save"
  ' run_case

  # Already a file system of its own (the maker image): left alone, no
  # image made, nothing stacked on it.
  CASE="already a mount point" SETUP='mount -t tmpfs -o size=1m tmpfs /opt/set; echo x >/opt/set/name.txt; mount -o remount,ro /opt/set' CHECK='
    [ "$(fs_type /opt/set)" = tmpfs ] || fail "something was mounted over /opt/set"
    [ "$(grep -c " /opt/set " /proc/self/mountinfo)" = 1 ] || fail "more than one mount on /opt/set"
    [ ! -e "$IMAGE" ] || fail "an image was made"
    [ "$(cat /opt/set/name.txt)" = x ] || fail "its files are gone"
  ' run_case
)"
if [ -n "$fails" ]; then
  echo "$fails" >&2
  exit 1
fi
echo "settings mount test: /opt/set mounted from $image, saved through the remounts, read-only again"
