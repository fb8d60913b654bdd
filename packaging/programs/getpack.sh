#!/bin/sh
# Updates the control program through apt, from the sources the unit is
# configured with: apt's signature checks of those sources are the
# update's verification. For the control program's update menu, which
# reads these lines:
#   progress lines, then "ALLOK" on success, or a line saying what went
#   wrong followed by "KEVOE err N" (N as below).
#
#   getpack.sh             the update offered to the user: a newer version
#   getpack.sh --service   the update run for the maker's service (from
#                          getpack2.sh): the offered version even when it is
#                          not newer, reinstalled when it is the one installed
#
# The upgrade runs as a unit of its own (systemd-run), so that nothing that
# stops hfamp.service meanwhile stops the upgrade. HFAMP_SELF_UPDATE tells
# the package not to restart the service: the program waits for this
# script's report and then reboots into the new version.
#
# Errors: 1 apt or systemd-run missing, 2 the package lists could not be
# updated (no source reachable, or a signature check failed), 3 no hfamp in
# the sources, 4 nothing newer offered, 5 an update already running, 6 the
# upgrade failed, 7 the upgrade ended but another version is installed.
LC_ALL=C
export LC_ALL
unit="hfamp-upgrade"

fail() {
    printf '%.127s\n' "$2"
    printf 'KEVOE err %d\n' "$1"
    exit 1
}

service=0
case "${1:-}" in
    --service) service=1 ;;
    "") ;;
    *) fail 1 "getpack.sh: unknown option '$1'" ;;
esac

for tool in apt-get apt-cache systemd-run systemctl; do
    command -v "$tool" >/dev/null 2>&1 || fail 1 "Update tool $tool is not installed"
done

policy_field() {
    apt-cache policy hfamp 2>/dev/null | sed -n "s/^ *$1: *//p" | head -n 1
}

echo "Checking for updates..."
log="$(mktemp /tmp/hfamp-getpack.XXXXXX)" || fail 2 "No room for the update's log"
trap 'rm -f "$log"' EXIT
# Any warning is an error: a source whose signature does not check must
# not leave its old lists in use as if nothing happened.
if ! apt-get -q update --error-on=any -o DPkg::Lock::Timeout=120 >"$log" 2>&1; then
    # The first warning or error says why; the last one is apt's summary.
    reason="$(grep -E '^(E|W):' "$log" | head -n 1 | cut -c 1-120)"
    fail 2 "Package lists not updated: ${reason:-apt-get update failed}"
fi

installed="$(policy_field Installed)"
candidate="$(policy_field Candidate)"
[ "$installed" = "(none)" ] && installed=""
if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
    fail 3 "No hfamp package in the unit's sources"
fi
# Only a version the unit's apt prefers over the installed one is newer:
# the candidate never goes back.
if [ "$service" -eq 0 ] && [ "$candidate" = "$installed" ]; then
    fail 4 "No newer version than $installed"
fi
if systemctl is-active --quiet "$unit.service"; then
    fail 5 "An update is already running"
fi

echo "Installing package $candidate"
reinstall=""
[ "$candidate" = "$installed" ] && reinstall="--reinstall"
# shellcheck disable=SC2086  # $reinstall: one word or none
systemd-run --unit="$unit" --collect --wait --quiet \
    --description="hfamp software update to $candidate" \
    --setenv=DEBIAN_FRONTEND=noninteractive --setenv=LC_ALL=C --setenv=HFAMP_SELF_UPDATE=1 \
    -- apt-get -q -y -o DPkg::Lock::Timeout=120 -o Dpkg::Options::=--force-confold \
    install --only-upgrade $reinstall "hfamp=$candidate"
status=$?
if [ "$status" -ne 0 ]; then
    fail 6 "Upgrade failed (status $status), see journalctl -u $unit"
fi

now="$(policy_field Installed)"
if [ "$now" != "$candidate" ]; then
    fail 7 "Upgrade ended with ${now:-no} version installed, not $candidate"
fi
echo "Installed package $candidate"
echo "ALLOK"
