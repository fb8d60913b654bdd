#!/usr/bin/env bash
# The installation's programs (my_temp, my_kevo, the update scripts and the
# remote-service shell) against fake system tools, with what they print as
# the control program reads it; and, given a build folder, that the install
# puts them where the control program runs them.
#   tests/package/programs_test.sh SOURCE_DIR [BUILD_DIR]
# Each case runs with a PATH of its fakes and a few plain tools only, so no
# real apt-get, systemd-run, mount or ssh is ever reached.
set -uo pipefail
src="$(realpath "$1")"
build="${2:-}"
programs="$src/packaging/programs"
work="$(mktemp -d /tmp/hfamp-programs.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() {  # what got want
    [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}
expect_has() {  # what text part (a fixed string, lines and all)
    [[ "$2" == *"$3"* ]] || fail "$1: [$3] not in [$2]"
}
expect_not() {
    [[ "$2" != *"$3"* ]] || fail "$1: [$3] should not be in [$2]"
}

# The plain tools the programs use, and nothing else of the system.
tools="$work/tools"
mkdir -p "$tools"
for t in sh bash sed awk grep head tail cut cat mktemp rm dirname stat id mkdir chmod env; do
    p="$(command -v "$t")" || { echo "programs_test: $t is missing" >&2; exit 1; }
    ln -s "$p" "$tools/$t"
done

# A case: its own fake tools (bin), system root (root) and records (log).
new_case() {
    case_dir="$work/case$((++case_count))"
    mkdir -p "$case_dir/bin" "$case_dir/root" "$case_dir/log"
}
case_count=0
# fake NAME BODY: a tool that records its arguments, one a line, then runs BODY.
fake() {
    cat >"$case_dir/bin/$1" <<EOF
#!/bin/bash
log="$case_dir/log/$1"
{ printf '%s\n' "\$@"; echo ---; } >>"\$log"
$2
EOF
    chmod 755 "$case_dir/bin/$1"
}
run() {  # program args...: stdout in $out, stderr in $err, status in $status
    local p="$1"
    shift
    out="$(env -i PATH="$case_dir/bin:$tools" HFAMP_SYSROOT="$case_dir/root" \
        FAKE="$case_dir" "$programs/$p" "$@" 2>"$case_dir/stderr")"
    status=$?
    err="$(cat "$case_dir/stderr")"
}
logged() { cat "$case_dir/log/$1" 2>/dev/null; }

# ---- my_temp: "51.5" and "temp=51.5'C", as the supervisor reads them ----
zone() {  # index type millidegrees
    mkdir -p "$case_dir/root/sys/class/thermal/thermal_zone$1"
    echo "$2" >"$case_dir/root/sys/class/thermal/thermal_zone$1/type"
    echo "$3" >"$case_dir/root/sys/class/thermal/thermal_zone$1/temp"
}
#      name | zones (index:type:milli ...) | vcgencmd prints ("" none) | status | stdout
temp_cases=(
    "cpu zone, no vcgencmd|0:cpu-thermal:51540||0|51.5;temp=51.5'C"
    "graphics from vcgencmd|0:cpu-thermal:51540|temp=48.3'C|0|51.5;temp=48.3'C"
    "vcgencmd without firmware|0:cpu-thermal:47000|VCHI initialization failed|0|47.0;temp=47.0'C"
    "the cpu zone among others|0:acpitz:30000 1:cpu-thermal:45000||0|45.0;temp=45.0'C"
    "no cpu zone: the first|0:acpitz:30000||0|30.0;temp=30.0'C"
    "below zero|0:cpu-thermal:-5200||0|-5.2;temp=-5.2'C"
    "no thermal zone|||1|"
    "a zone without a number|0:cpu-thermal:hot||1|"
)
for c in "${temp_cases[@]}"; do
    IFS='|' read -r name zones vc want_status want_out <<<"$c"
    new_case
    for z in $zones; do
        IFS=: read -r i type milli <<<"$z"
        zone "$i" "$type" "$milli"
    done
    [ -z "$vc" ] || fake vcgencmd "echo \"$vc\""
    run my_temp
    expect_eq "my_temp, $name: status" "$status" "$want_status"
    expect_eq "my_temp, $name: output" "$out" "${want_out//;/$'\n'}"
    [ "$want_status" = 0 ] || [ -n "$err" ] || fail "my_temp, $name: no message on standard error"
done

# ---- my_kevo: offered version and firmware, then the connection ----
kevo_fakes() {  # installed candidate board-firmware address
    fake apt-cache "
case \"\$1\" in
  policy) printf 'hfamp:\n  Installed: %s\n  Candidate: %s\n  Version table:\n' '$1' '$2' ;;
  show) [ \"\$2\" = 'hfamp=$2' ] || exit 100
        printf 'Package: hfamp\nVersion: %s\n' '$2'
        [ -z '$3' ] || printf 'Board-Firmware: %s\n' '$3' ;;
esac"
    if [ -n "$4" ]; then
        fake ip "printf '2: eth0    inet %s/24 brd 192.168.1.255 scope global eth0\\\\       valid_lft forever preferred_lft forever\n' '$4'"
    else
        fake ip "exit 0"
    fi
}
#      name | installed | candidate | Board-Firmware | link | address | stdout
kevo_cases=(
    "newer version needing firmware|1.61|1.62|002.010|up|192.168.1.20|01.062   002.010;192.168.1.20"
    "nothing newer, no firmware named|1.61|1.61||up|10.0.0.7|01.061   000.000;10.0.0.7"
    "no candidate: the installed one|1.61|(none)||up|10.0.0.7|01.061   000.000;10.0.0.7"
    "epoch and revision|1.61|1:2.5-3||unknown|10.0.0.7|02.005   000.000;10.0.0.7"
    "leading zeros are not octal|1.61|1.080||up|10.0.0.7|01.080   000.000;10.0.0.7"
    "not a version|(none)|abc||up|10.0.0.7|00.000   000.000;10.0.0.7"
    "a firmware field of another form|1.61|1.62|2.10|up|10.0.0.7|01.062   000.000;10.0.0.7"
    "cable out|1.61|1.62||down|192.168.1.20|01.062   000.000;No Conn"
    "link up, no address|1.61|1.62||up||01.062   000.000;No Conn"
)
for c in "${kevo_cases[@]}"; do
    IFS='|' read -r name installed candidate firmware link address want <<<"$c"
    new_case
    kevo_fakes "$installed" "$candidate" "$firmware" "$address"
    mkdir -p "$case_dir/root/sys/class/net/eth0"
    echo "$link" >"$case_dir/root/sys/class/net/eth0/operstate"
    run my_kevo
    expect_eq "my_kevo, $name: status" "$status" 0
    expect_eq "my_kevo, $name: output" "$out" "${want//;/$'\n'}"
done
new_case  # the address is asked of the wired interface
kevo_fakes 1.61 1.61 "" 192.168.1.20
mkdir -p "$case_dir/root/sys/class/net/eth0"
echo up >"$case_dir/root/sys/class/net/eth0/operstate"
run my_kevo
expect_has "my_kevo asks the wired interface" "$(logged ip | tr '\n' ' ')" "addr show dev eth0"

# ---- getpack.sh / getpack2.sh: "ALLOK", or a message and "KEVOE err N" ----
# The fakes keep the installed version in state/installed; apt-get install
# puts the version it is asked for there (unless told to do nothing).
update_fakes() {  # installed candidate update-status install-status install-does-nothing active-unit
    mkdir -p "$case_dir/state"
    echo "$1" >"$case_dir/state/installed"
    fake apt-cache "[ \"\$1\" = policy ] || exit 100
printf 'hfamp:\n  Installed: %s\n  Candidate: %s\n' \"\$(cat '$case_dir/state/installed')\" '$2'"
    fake apt-get "
case \" \$* \" in
  *' update '*) echo 'Hit:1 http://deb.example.org bookworm InRelease'
       [ '$3' = 0 ] || echo 'E: The repository http://deb.example.org bookworm Release is not signed.'
       exit $3 ;;
  *' install '*) [ -n '$5' ] || for a; do case \"\$a\" in hfamp=*) echo \"\${a#hfamp=}\" >'$case_dir/state/installed' ;; esac; done
       exit $4 ;;
esac
exit 100"
    # Runs the command after its options, as the unit would.
    # shellcheck disable=SC2016  # expanded by the fake
    fake systemd-run 'while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done; shift; "$@"'
    fake systemctl "[ \"\$1 \$2 \$3\" = 'is-active --quiet $6' ]"
}
#      name | script | installed | candidate | update | install | noop | active | last two lines | install has | install lacks
update_cases=(
    "a newer version|getpack.sh|1.61|1.62|0|0|||Installed package 1.62;ALLOK|--only-upgrade hfamp=1.62|--reinstall"
    "nothing newer|getpack.sh|1.61|1.61|0|0|||No newer version than 1.61;KEVOE err 4||"
    "a source that does not check|getpack.sh|1.61|1.62|100|0|||Package lists not updated: E: The repository http://deb.example.org bookworm Release is not signed.;KEVOE err 2||"
    "no package in the sources|getpack.sh|1.61|(none)|0|0|||No hfamp package in the unit's sources;KEVOE err 3||"
    "an update already running|getpack.sh|1.61|1.62|0|0||hfamp-upgrade.service|An update is already running;KEVOE err 5||"
    "the upgrade fails|getpack.sh|1.61|1.62|0|100|||Upgrade failed (status 100), see journalctl -u hfamp-upgrade;KEVOE err 6|hfamp=1.62|"
    "the upgrade leaves the old version|getpack.sh|1.61|1.62|0|0|yes||Upgrade ended with 1.61 version installed, not 1.62;KEVOE err 7|hfamp=1.62|"
    "service: the same version again|getpack2.sh|1.61|1.61|0|0|||Installed package 1.61;ALLOK|--reinstall hfamp=1.61|"
    "service: a newer version|getpack2.sh|1.61|1.62|0|0|||Installed package 1.62;ALLOK|--only-upgrade hfamp=1.62|--reinstall"
)
for c in "${update_cases[@]}"; do
    IFS='|' read -r name script installed candidate upd inst noop active want has lacks <<<"$c"
    new_case
    update_fakes "$installed" "$candidate" "$upd" "$inst" "$noop" "$active"
    run "$script"
    expect_eq "$script, $name: the last lines" "$(tail -n 2 <<<"$out")" "${want//;/$'\n'}"
    expect_eq "$script, $name: protocol lines" "$(grep -cE '^(ALLOK|KEVOE)' <<<"$out")" 1
    installs="$(logged apt-get | awk '/^---$/ { if (c ~ / install /) print c; c = ""; next } { c = c " " $0 }')"
    if [ -n "$has" ]; then
        expect_has "$script, $name: the install" "$installs" "$has"
        expect_has "$script, $name: from the update before it" "$(logged apt-get | head -n 3 | tr '\n' ' ')" "update"
        expect_has "$script, $name: in a unit of its own" "$(logged systemd-run | tr '\n' ' ')" "--unit=hfamp-upgrade --collect --wait"
        expect_has "$script, $name: the package leaves the program to restart itself" "$(logged systemd-run | tr '\n' ' ')" "--setenv=HFAMP_SELF_UPDATE=1"
    else
        expect_eq "$script, $name: no install" "$installs" ""
    fi
    [ -z "$lacks" ] || expect_not "$script, $name: the install" "$installs" "$lacks"
done
new_case  # the update of the lists is strict, the upgrade never unauthenticated
update_fakes 1.61 1.62 0 0 "" ""
run getpack.sh
expect_has "getpack.sh: any warning of the update fails it" "$(logged apt-get | tr '\n' ' ')" "update --error-on=any"
expect_not "getpack.sh: no unauthenticated packages" "$(logged apt-get)" "allow-unauthenticated"
new_case  # the tools it needs
run getpack.sh
expect_eq "getpack.sh without apt" "$out" $'Update tool apt-get is not installed\nKEVOE err 1'

# ---- /opt/sshshell: a reverse tunnel to the configured service host ----
shell_fakes() {  # active-unit
    fake logger ':'
    fake mount ':'
    fake ssh 'exit 255'
    # shellcheck disable=SC2016  # expanded by the fake
    fake ssh-keygen 'while [ $# -gt 0 ]; do [ "$1" = -f ] && f="$2"; shift; done
: >"$f" && echo "ssh-ed25519 AAAAfake hfamp-unit" >"$f.pub"'
    fake systemd-run ':'
    fake systemctl "[ \"\$1 \$2 \$3\" = 'is-active --quiet $1' ]"
    mkdir -p "$case_dir/root/opt/set"
}
configure() {  # mode lines...
    local mode="$1"
    shift
    printf '%s\n' "$@" >"$case_dir/root/opt/set/service_host"
    chmod "$mode" "$case_dir/root/opt/set/service_host"
}

new_case  # not configured: said, nothing started
shell_fakes ""
run sshshell
expect_eq "sshshell, not configured: status" "$status" 0
expect_has "sshshell, not configured: logged" "$(logged logger)" "remote service is not configured"
expect_eq "sshshell, not configured: no tunnel" "$(logged systemd-run)" ""

#      name | file mode | file lines (^-separated) | what the log says
refused_cases=(
    "a file others can read|644|Host: service.example.com|must be the owner's only (mode 600), it is 644"
    "a file the group can write|620|Host: service.example.com|must be the owner's only"
    "a command in the host|600|Host: evil.example.com\$(reboot)|bad Host on line 1"
    "a list in the host|600|Host: a.example.com&&reboot|bad Host on line 1"
    "an option as the host|600|Host: -oProxyCommand=reboot|bad Host on line 1"
    "an option as the user|600|Host: a.example.com^User: -oProxyCommand=x|bad User on line 2"
    "a port out of range|600|Host: a.example.com^Port: 70000|bad Port on line 2"
    "a port with a sign|600|Host: a.example.com^RemotePort: +22|bad RemotePort on line 2"
    "no time at all|600|Host: a.example.com^Minutes: 0|bad Minutes on line 2"
    "two values|600|Host: a.example.com b.example.com|is not 'Key: value'"
    "an unknown key|600|Host: a.example.com^ProxyCommand: x|unknown key 'ProxyCommand' on line 2"
    "no host|600|Port: 22|names no Host"
)
for c in "${refused_cases[@]}"; do
    IFS='|' read -r name mode lines said <<<"$c"
    new_case
    shell_fakes ""
    IFS='^' read -r -a file_lines <<<"$lines"
    configure "$mode" "${file_lines[@]}"
    run sshshell
    expect_eq "sshshell, $name: status" "$status" 1
    expect_has "sshshell, $name: logged" "$(logged logger)" "$said"
    expect_has "sshshell, $name: logged as an error" "$(logged logger)" $'-p\nuser.err'
    expect_eq "sshshell, $name: no tunnel" "$(logged systemd-run)" ""
    expect_eq "sshshell, $name: no key made" "$(logged ssh-keygen)" ""
done

# Started: the unit's key made owner-only between the two remounts, the
# tunnel's arguments each one word, its time bounded.
#      name | file lines | RuntimeMaxSec | ssh arguments (one a line, ;-separated)
started_cases=(
    "the defaults|Host: service.example.com|3600|-p;22;-l;hfamp;-R;2222:localhost:22;--;service.example.com"
    "all set, comments and CRLF|; the maker's service^Host: 203.0.113.5\r^Port: 2200^User: svc_1^RemotePort: 40022^Minutes: 15|900|-p;2200;-l;svc_1;-R;40022:localhost:22;--;203.0.113.5"
)
for c in "${started_cases[@]}"; do
    IFS='|' read -r name lines seconds args <<<"$c"
    new_case
    shell_fakes ""
    IFS='^' read -r -a file_lines <<<"$lines"
    for i in "${!file_lines[@]}"; do file_lines[i]="${file_lines[i]//\\r/$'\r'}"; done
    configure 600 "${file_lines[@]}"
    run sshshell
    expect_eq "sshshell, $name: status" "$status" 0
    key="$case_dir/root/opt/set/service_key"
    if [ -f "$key" ]; then
        expect_eq "sshshell, $name: key mode" "$(stat -c %a "$key")" 600
    else
        fail "sshshell, $name: no key"
    fi
    expect_eq "sshshell, $name: remounts around the key" "$(logged mount | tr '\n' ' ')" \
        "-o remount defaults,rw $case_dir/root/opt/set --- -v -n -o remount -r $case_dir/root/opt/set --- "
    tunnel="$(logged systemd-run)"
    expect_has "sshshell, $name: a unit of its own" "$tunnel" "--unit=hfamp-remote-service"
    expect_has "sshshell, $name: bounded time" "$tunnel" "--property=RuntimeMaxSec=$seconds"
    expect_has "sshshell, $name: the unit's key" "$tunnel" "$key"
    expect_has "sshshell, $name: the tunnel's arguments" "$tunnel" "${args//;/$'\n'}"
    expect_eq "sshshell, $name: ssh only in the unit" "$(logged ssh)" ""
    expect_has "sshshell, $name: the key's public half logged" "$(logged logger)" "ssh-ed25519 AAAAfake"
done

new_case  # a key the owner does not keep to himself
shell_fakes ""
configure 600 "Host: service.example.com"
echo key >"$case_dir/root/opt/set/service_key"
chmod 644 "$case_dir/root/opt/set/service_key"
run sshshell
expect_eq "sshshell, an open key: status" "$status" 1
expect_has "sshshell, an open key: logged" "$(logged logger)" "service_key must be the owner's only"
expect_eq "sshshell, an open key: no tunnel" "$(logged systemd-run)" ""

new_case  # a pinned host key is checked strictly; an existing key is kept
shell_fakes ""
configure 600 "Host: service.example.com"
(umask 077 && echo key >"$case_dir/root/opt/set/service_key")
echo "service.example.com ssh-ed25519 AAAAhost" >"$case_dir/root/opt/set/service_known_hosts"
run sshshell
expect_eq "sshshell, pinned: status" "$status" 0
expect_eq "sshshell, pinned: the key kept" "$(cat "$case_dir/root/opt/set/service_key")" key
expect_eq "sshshell, pinned: no remount" "$(logged mount)" ""
expect_has "sshshell, pinned: strict" "$(logged systemd-run)" $'-o\nStrictHostKeyChecking=yes'

new_case  # a tunnel already open is left alone
shell_fakes hfamp-remote-service.service
configure 600 "Host: service.example.com"
run sshshell
expect_eq "sshshell, already open: status" "$status" 0
expect_has "sshshell, already open: logged" "$(logged logger)" "already open"
expect_eq "sshshell, already open: no second tunnel" "$(logged systemd-run)" ""

# ---- clean shell ----
if command -v shellcheck >/dev/null 2>&1; then
    shellcheck "$programs"/* || fail "shellcheck finds faults in packaging/programs"
else
    echo "programs_test: shellcheck is not installed, not run" >&2
fi

# ---- the install puts them where the control program runs them ----
if [ -n "$build" ]; then
    dest="$work/dest"
    if DESTDIR="$dest" "${CMAKE:-cmake}" --install "$build" --component unit --prefix /usr >"$work/install.log" 2>&1; then
        for f in usr/bin/my_temp usr/bin/my_kevo opt/QuvZef/getpack.sh opt/QuvZef/getpack2.sh opt/sshshell; do
            if [ ! -f "$dest/$f" ] || [ ! -x "$dest/$f" ]; then fail "install: /$f is not an installed program"; fi
        done
    else
        cat "$work/install.log" >&2
        fail "cmake --install of the unit"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed ($case_count cases)"
