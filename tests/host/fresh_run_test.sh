#!/bin/bash
# scripts/run on a machine without the test packages: configures and builds
# with the run packages alone, then serves the page. The test packages are
# hidden from CMake (a cmake on PATH that disables finding GoogleTest,
# libcurl and Benchmark: a build that needs one fails to configure), and
# the build goes to a folder of this test's own.
#   fresh_run_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qarn-fresh-run-XXXXXX")
host_pid=""
finish() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -KILL "$host_pid"
    wait "$host_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/log" ] && tail -n 40 "$work/log" >&2
  exit 1
}

real_cmake=$(command -v cmake) || fail "no cmake"
mkdir -p "$work/bin" "$work/share"
cat >"$work/bin/cmake" <<WRAP
#!/bin/sh
case "\$1" in
  --preset)
    exec "$real_cmake" "\$@" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON ;;
esac
exec "$real_cmake" "\$@"
WRAP
chmod +x "$work/bin/cmake"

# As many build jobs as the presets take, so that a test run on a small
# machine keeps to its cores.
PATH="$work/bin:$PATH" QARN_RUN_BUILD="$work/build" QARN_RUN_JOBS="${QARN_RUN_JOBS:-2}" \
  "$source_dir/scripts/run" --listen 127.0.0.1:0 --store "$work/rules.db" \
  --share "$work/share" >"$work/out" 2>"$work/log" &
host_pid=$!

# The build takes a while on a small machine; the host then says where it
# listens.
port=""
for _ in $(seq 1 1800); do
  port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$work/log")
  [ -n "$port" ] && break
  kill -0 "$host_pid" 2>/dev/null || fail "scripts/run ended before serving"
  sleep 0.1
done
[ -n "$port" ] || fail "scripts/run did not serve within 180 s"
grep -q "QARN_BUILD_TESTS" "$work/build/CMakeCache.txt" || fail "no build in $work/build"
grep -q "^QARN_BUILD_TESTS:BOOL=OFF" "$work/build/CMakeCache.txt" || fail "tests were configured"

exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
reply=$(timeout 10 cat <&3)
exec 3<&-
case "$reply" in
  "HTTP/1.1 200"*"<html"*) ;;
  *) fail "the page was not served: ${reply:0:200}" ;;
esac

# The API needs the token scripts/run made in the data folder, and the
# address it printed carries that token in its fragment.
token_file="$source_dir/data/token"
[ -f "$token_file" ] || fail "no token in $token_file"
[ "$(stat -c %a "$token_file")" = 600 ] || fail "$token_file is not 0600"
token=$(cat "$token_file")
[ ${#token} -ge 32 ] || fail "a short token: ${#token} characters"
grep -qF "#token=$token" "$work/log" || fail "no address with the token printed"
list='{"api":"QARN.Core.SyslogClient.CustRule","version":1,"method":"list","params":{}}'
entry() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
  printf 'POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%sContent-Length: %d\r\n\r\n%s' \
    "$1" "${#list}" "$list" >&3
  timeout 10 head -c 12 <&3
  exec 3<&-
}
[ "$(entry "")" = "HTTP/1.1 401" ] || fail "a request without the token was not refused"
[ "$(entry "Authorization: Bearer $token"$'\r\n')" = "HTTP/1.1 200" ] ||
  fail "a request with the token was not answered"

kill -TERM "$host_pid"
wait "$host_pid"
status=$?
host_pid=""
[ "$status" -eq 0 ] || fail "serve exited with $status on SIGTERM"
echo "scripts/run built and served with the run packages alone"
