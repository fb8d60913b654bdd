#!/usr/bin/env bash
# Checks that the packaged program carries a Debian build's hardening: a
# position-independent program, full RELRO (the GNU_RELRO segment and
# BIND_NOW), the stack protector and fortified libc calls. readelf reads
# the programs of every architecture, so a cross-built package is checked
# on the build machine.
#   tests/package/hardening_check.sh hfamp_VERSION_ARCH.deb | PROGRAM
set -euo pipefail
deb="$(realpath "$1")"
prog="$deb"
if [[ "$deb" == *.deb ]]; then
  dir="$(mktemp -d /tmp/hfamp-hardening.XXXXXX)"
  trap 'rm -rf "$dir"' EXIT
  dpkg-deb -x "$deb" "$dir"
  prog="$dir/usr/bin/hfamp"
fi
[ -f "$prog" ] || { echo "FAIL: hardening: no program $prog" >&2; exit 1; }
failures=0
fail() { echo "FAIL: hardening: $*" >&2; failures=$((failures + 1)); }

header="$(readelf -hW "$prog")"
segments="$(readelf -lW "$prog")"
dynamic="$(readelf -dW "$prog")"
symbols="$(readelf --dyn-syms -W "$prog")"
grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" && grep -Eq 'FLAGS_1.*[[:space:]]PIE' <<<"$dynamic" ||
  fail "usr/bin/hfamp is not a position-independent program (PIE)"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment (relro)"
grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' <<<"$dynamic" || fail "no BIND_NOW (now)"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no __stack_chk_fail (stack protector)"
grep -v '__stack_chk' <<<"$symbols" | grep -Eq '[[:space:]]__[A-Za-z0-9_]+_chk(@|[[:space:]]|$)' ||
  fail "no fortified libc call (__*_chk)"

if [ "$failures" -gt 0 ]; then
  echo "hardening: $failures check(s) failed for $(basename "$deb")" >&2
  exit 1
fi
echo "hardening: $(basename "$deb"): PIE, relro, now, stack protector, fortify"
