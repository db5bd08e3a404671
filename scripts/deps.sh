#!/bin/sh
# Makes sure the Debian packages a command needs are installed.
#   scripts/deps.sh run|test
# As root it installs what is missing; otherwise it prints the one
# apt-get line needed and fails.
set -eu

# What scripts/run builds and serves with (the "run" preset: no tests, no
# benchmarks); the test list adds everything the suite and every preset use.
# rsyslog is the log engine each running rule is; rsyslog-openssl gives it
# TLS (rsyslog-gnutls for rules that require client certificates);
# openssl makes the self-signed pair when no certificate is given (a rule's
# forwarder speaks RELP itself and loads rsyslog-openssl's libssl for TLS).
# rsyslog-relp gives the tests' collector its RELP input.
# The package tests use lintian (Debian's package checker), systemd's
# systemd-analyze (the units) and curl (the installed host); prometheus gives
# the metrics tests promtool and a server to scrape with.
RUN_PKGS="cmake g++ make pkg-config libjsoncpp-dev libsqlite3-dev libmicrohttpd-dev \
  rsyslog rsyslog-openssl rsyslog-gnutls openssl"
TEST_PKGS="$RUN_PKGS rsyslog-relp sqlite3 libcurl4-openssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev valgrind \
  clang libclang-rt-14-dev g++-powerpc-linux-gnu qemu-user dpkg-dev tcl \
  chromium nodejs npm clang-format clang-tidy lintian curl systemd prometheus"

case "${1:-test}" in
  run) want=$RUN_PKGS ;;
  test) want=$TEST_PKGS ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=""
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs/npm may come from outside Debian's packages; a working node is enough.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing:$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >&2
else
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y$missing" >&2
  exit 1
fi
