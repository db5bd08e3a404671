#!/bin/bash
# Installs the Debian package of a build tree on this machine, runs the
# installed host with the packaged config, upgrades to a newer build of the
# same tree, then removes and purges it. It changes the machine (dpkg's
# database, /etc/qarn, /var/lib/qarn, the qarn-log user), so it runs only as
# root, only when QARN_TEST_INSTALL_PACKAGE=1 says so (.ci/run does), and
# only where no qarn package, /etc/qarn or /var/lib/qarn exists; otherwise it
# is skipped (exit 77). Whatever happens it stops what it started and purges
# the package. The qarn-log user stays: the rule library's own tests make
# and use it as well.
#   package_install.sh BUILD_DIR
set -euo pipefail
build=$1
skip() {
  echo "package_install: skipped: $*"
  exit 77
}
[ "${QARN_TEST_INSTALL_PACKAGE:-}" = 1 ] ||
  skip "installs on this machine; set QARN_TEST_INSTALL_PACKAGE=1 to allow it"
[ "$(id -u)" -eq 0 ] || skip "needs root"
if dpkg-query -W -f='${Status}' qarn 2>/dev/null | grep -q installed; then
  skip "a qarn package is installed here already"
fi
[ ! -e /etc/qarn ] && [ ! -e /var/lib/qarn ] || skip "/etc/qarn or /var/lib/qarn exists"

tmp=$(mktemp -d /tmp/qarn-package-install.XXXXXX)
host_pid=""
installed=""
api=QARN.Core.SyslogClient.CustRule
runtime=QARN.Core.SyslogClient.CustRuleRuntime

cleanup() {
  set +e
  [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null && wait "$host_pid"
  if [ -n "$installed" ]; then
    [ -e /var/lib/qarn/rules.db ] && qarn-host shutdown --config /etc/qarn/serve.conf >/dev/null 2>&1
    dpkg --purge qarn >"$tmp/purge.log" 2>&1 || cat "$tmp/purge.log" >&2
    rm -rf /etc/qarn /var/lib/qarn
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "package_install: $*" >&2
  [ -f "$tmp/host.log" ] && sed 's/^/  host: /' "$tmp/host.log" >&2
  exit 1
}

# The package, and the same tree packaged as a newer version.
for version in "" 1.0.1; do
  QARN_PACKAGE_VERSION=$version cpack -G DEB --config "$build/CPackConfig.cmake" \
    -B "$tmp/v${version:-1}" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
done
[ -n "${QARN_PACKAGE_VERSION:-}" ] && fail "QARN_PACKAGE_VERSION leaked"
old_deb=$(ls "$tmp"/v1/qarn_*.deb)
new_deb=$(ls "$tmp"/v1.0.1/qarn_1.0.1-1_*.deb)

install_deb() {
  installed=yes
  dpkg -i "$1" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i $1"; }
}

# The command that runs a program with what the unit's lockdown grants that
# systemd is not needed for: no new privileges, and only the capabilities of
# its CapabilityBoundingSet (root's capabilities are the bounding set's).
# Into the array `locked`, so that a program started in the background is
# the process $! names (setpriv execs it).
lockdown() {
  local unit=/usr/lib/systemd/system/$1 caps
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z ' 'a-z,' | sed 's/cap_/+/g')
  [ -n "$caps" ] || fail "no CapabilityBoundingSet in $unit"
  grep -qx NoNewPrivileges=yes "$unit" || fail "no NoNewPrivileges=yes in $unit"
  locked=(setpriv --no-new-privs --bounding-set "-all,$caps" --inh-caps -all --)
}

# serve as the unit runs it, with the packaged config, on a free port (the
# command line wins).
start_host() {
  : >"$tmp/host.log"
  lockdown qarn-host.service
  "${locked[@]}" qarn-host serve --config /etc/qarn/serve.conf --listen 127.0.0.1:0 \
    2>"$tmp/host.log" &
  host_pid=$!
  for _ in $(seq 200); do
    url=$(sed -n 's|^listening on \(http://127.0.0.1:[0-9]*\)/$|\1|p' "$tmp/host.log")
    [ -n "$url" ] && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "the installed host exited"
    sleep 0.1
  done
  fail "the installed host does not listen"
}

stop_host() {
  kill -TERM "$host_pid"
  wait "$host_pid" || fail "the host's stop exited $?"
  host_pid=""
}

# call API METHOD PARAMS: the answer's body, asked with the installed token
# as the documented examples do.
call() {
  curl -sS --max-time 10 -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $(cat /etc/qarn/token)" \
    -d "{\"api\":\"$1\",\"version\":1,\"method\":\"$2\",\"params\":$3}" "$url/webapi/entry"
}

# status_of [CURL ARGS...]: the HTTP status of a list sent with them.
status_of() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" \
    -d "{\"api\":\"$api\",\"version\":1,\"method\":\"list\",\"params\":{}}" "$url/webapi/entry"
}

# Waits until the rule's messages hold $1.
await_message() {
  for _ in $(seq 100); do
    [[ $(call $runtime messages '{"name":"pkg"}') == *"\"$1\""* ]] && return 0
    sleep 0.2
  done
  fail "the rule's messages never showed $1: $(call $runtime messages '{"name":"pkg"}')"
}

# Whether the process runs (a zombie that no one reaped does not).
runs() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:.*Z' "/proc/$1/status"
}

engine_pid() {
  qarn-host status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'
}

# --- install: the user, the folders, the conffile, the units
install_deb "$old_deb"
getent passwd qarn-log >/dev/null || fail "no qarn-log user"
[ "$(stat -c %U:%a /var/lib/qarn/share)" = qarn-log:750 ] || fail "share: $(stat -c %U:%a /var/lib/qarn/share)"
dpkg-query -W -f='${Conffiles}' qarn | grep -q "/etc/qarn/serve.conf" || fail "no conffile"
said=$(systemd-analyze verify /usr/lib/systemd/system/qarn-host.service \
  /usr/lib/systemd/system/qarn-engines.service 2>&1) && [ -z "$said" ] ||
  fail "systemd-analyze verify: $said"

# A config file's fault, from the installed host: the file and the line.
printf 'listen 127.0.0.1:0\nbody-limit\n' >"$tmp/bad.conf"
status=0
qarn-host serve --config "$tmp/bad.conf" 2>"$tmp/bad.log" || status=$?
[ "$status" = 2 ] && grep -q "bad.conf:2: body-limit needs a value" "$tmp/bad.log" ||
  fail "a config fault: exit $status, $(cat "$tmp/bad.log")"

# The token: made at install, root's alone, named by the packaged config.
[ "$(stat -c %U:%G:%a /etc/qarn/token)" = root:root:600 ] ||
  fail "token: $(stat -c %U:%G:%a /etc/qarn/token)"
token=$(cat /etc/qarn/token)
[[ $token =~ ^[0-9a-f]{64}$ ]] || fail "the token is not 32 random bytes in hex"
grep -qx 'token-file /etc/qarn/token' /etc/qarn/serve.conf || fail "serve.conf names no token file"

# --- the installed host answers the page and runs an enabled rule
start_host
page=$(curl -sSf --max-time 10 "$url/") && [[ $page == *"<html"* ]] || fail "no admin page at $url/"
# Only with the token, from any local user: nobody is refused on loopback.
[ "$(status_of)" = 401 ] || fail "a request without the token: $(status_of)"
[ "$(status_of -H "Authorization: Bearer ${token}x")" = 401 ] || fail "a wrong token was taken"
[ "$(status_of -H "Authorization: Bearer $token")" = 200 ] || fail "the token was refused"
metrics_status() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" "$url/metrics"
}
[ "$(metrics_status -H "Authorization: Bearer $token")" = 200 ] || fail "/metrics refused the token"
[ "$(metrics_status)" = 401 ] || fail "/metrics without the token was answered"
nobody_status=$(runuser -u nobody -- curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
  -d "{\"api\":\"$api\",\"version\":1,\"method\":\"list\",\"params\":{}}" "$url/webapi/entry")
[ "$nobody_status" = 401 ] || fail "nobody without the token got $nobody_status"
! runuser -u nobody -- cat /etc/qarn/token >/dev/null 2>&1 || fail "nobody reads the token"
# A port below 1024: the engine binds it as root before dropping to qarn-log.
for _ in $(seq 20); do
  port=$((600 + RANDOM % 400))
  answer=$(call $api create "{\"name\":\"pkg\",\"format\":\"%msg%\",\"port\":$port,\"protocol\":\"tcp\",\"ssl\":false,\"enable\":true}")
  echo "$answer" | grep -q '"code":5009' || break # that port is taken: another
done
echo "$answer" | grep -q '"success":true' || fail "create: $answer"
printf '<13>Dec 25 06:00:00 h app: before-upgrade\n' >"/dev/tcp/127.0.0.1/$port"
await_message before-upgrade
stop_host
pid=$(engine_pid)
[ -n "$pid" ] && [ "$pid" != 0 ] || fail "the engine does not run on without the host"
echo "# the administrator's line" >>/etc/qarn/serve.conf

# --- upgrade: the rule, its messages, its engine, the token and the changed
# conffile stay
install_deb "$new_deb"
[ "$(cat /etc/qarn/token)" = "$token" ] || fail "the upgrade made another token"
[ "$(dpkg-query -W -f='${Version}' qarn)" = 1.0.1-1 ] || fail "not upgraded"
grep -q "the administrator's line" /etc/qarn/serve.conf || fail "the upgrade replaced serve.conf"
[ "$(engine_pid)" = "$pid" ] || fail "the upgrade stopped the engine"
start_host
[[ $(call $api get '{"name":"pkg"}') == *'"enable":true'* ]] || fail "the rule is gone"
await_message before-upgrade
printf '<13>Dec 25 06:00:01 h app: after-upgrade\n' >"/dev/tcp/127.0.0.1/$port"
await_message after-upgrade
stop_host

# --- qarn-engines.service's stop, as the system's stop runs it
lockdown qarn-engines.service
"${locked[@]}" qarn-host shutdown --config /etc/qarn/serve.conf >"$tmp/shutdown.log" 2>&1 ||
  fail "shutdown: $(cat "$tmp/shutdown.log")"
! runs "$pid" || fail "the engine runs on after the engines' unit's stop"
# The next host starts the enabled rule again.
start_host
await_message after-upgrade
stop_host
pid=$(engine_pid)
runs "$pid" || fail "the host did not start the enabled rule again"

# --- remove stops the engines and keeps the data; purge removes it
dpkg --remove qarn >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --remove"; }
! runs "$pid" || fail "the engine runs on after the package's removal"
[ -e /var/lib/qarn/rules.db ] && [ -e /var/lib/qarn/share/pkg.log ] && [ -e /etc/qarn/serve.conf ] &&
  [ -e /etc/qarn/token ] || fail "remove took the data, the config or the token"
dpkg --purge qarn >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge"; }
installed=""
[ ! -e /var/lib/qarn ] && [ ! -e /etc/qarn ] || fail "purge left /var/lib/qarn or /etc/qarn"
echo "package_install: installed, served, upgraded, removed and purged"
