#!/bin/sh
# Builds the Debian package of a build tree and checks it without installing
# it: its control data and contents, Debian's package checker (no error, no
# warning that the override file does not explain) and, for a native build,
# the systemd units.
#   package_check.sh BUILD_DIR native|cross
set -eu
build=$1
kind=$2
tmp=$(mktemp -d /tmp/qarn-package-check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM

fail() {
  echo "package_check: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$tmp"/qarn_*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
field() { dpkg-deb --field "$deb" "$1"; }
has() { echo "$contents" | grep -qx "$1" || fail "no $1 in the package"; }
lacks() { ! echo "$contents" | grep -q "$1" || fail "$1 should not be in the package"; }

[ "$(field Package)" = qarn ] || fail "package name $(field Package)"
has ./usr/lib/qarn/modules/QARN.Core.SyslogClient.CustRule.so
has ./usr/lib/qarn/libqarn_webapi.so
has ./usr/lib/qarn/libqarn_custrule.so
has ./usr/lib/qarn/qarn/qarn-rotate
has ./usr/lib/qarn/qarn/qarn-forward
has ./usr/lib/qarn/qarn/qarn-trim-stats
# The programs the engines run: runnable by the engine user, readable by
# root alone (which keeps them from being traced by the engine user).
for program in qarn-rotate qarn-forward qarn-trim-stats; do
  mode=$(dpkg-deb --contents "$deb" | awk -v p="./usr/lib/qarn/qarn/$program" '$6 == p {print $1}')
  [ "$mode" = -rwx--x--x ] || fail "$program has mode $mode, not -rwx--x--x"
done
has ./usr/share/doc/qarn/copyright
has ./usr/share/doc/qarn/changelog.Debian.gz
lacks ./usr/include
for engine in rsyslog rsyslog-openssl rsyslog-gnutls; do
  field Depends | grep -Eq "(^|, )$engine(,|$| )" || fail "Depends lacks $engine: $(field Depends)"
done

if [ "$kind" = native ]; then
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
  has ./usr/bin/qarn-host
  has ./usr/lib/systemd/system/qarn-host.service
  has ./usr/lib/systemd/system/qarn-engines.service
  has ./usr/share/qarn/page/index.html
  has ./etc/qarn/serve.conf
  echo "$info" | grep -Eq '^ +[0-9]+ bytes, +[0-9]+ lines +\* +postinst' || fail "no postinst"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/qarn/serve.conf ||
    fail "serve.conf is not a conffile"
  # From the libraries the binaries link (dpkg-shlibdeps).
  field Depends | grep -q libmicrohttpd || fail "Depends lacks the HTTP library"

  # The units as they are, pointed at the unpacked host: the file names
  # and every key must be valid, with nothing said (verify only warns).
  dpkg-deb -x "$deb" "$tmp/root"
  mkdir "$tmp/units"
  for unit in qarn-host.service qarn-engines.service; do
    sed "s|/usr/bin/qarn-host|$tmp/root/usr/bin/qarn-host|g" \
      "$tmp/root/usr/lib/systemd/system/$unit" >"$tmp/units/$unit"
  done
  said=$(systemd-analyze verify "$tmp/units/qarn-host.service" "$tmp/units/qarn-engines.service" 2>&1) ||
    fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
else
  [ "$(field Architecture)" = powerpc ] || fail "architecture $(field Architecture)"
  dpkg-deb -x "$deb" "$tmp/root"
  readelf -h "$tmp/root/usr/lib/qarn/modules/QARN.Core.SyslogClient.CustRule.so" |
    grep -q "Machine: *PowerPC$" || fail "the module is not a 32-bit PowerPC object"
  lacks ./usr/bin/qarn-host
fi

# Debian's checker: errors and warnings fail (the explained ones are in the
# package's override file); information tags are left to the reader.
lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 || {
  cat "$tmp/lintian.log" >&2
  fail "lintian reports errors or warnings"
}
echo "package_check: $(basename "$deb") is sound"
