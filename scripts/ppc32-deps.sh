#!/bin/sh
# Cross-builds the libraries that the ppc32 preset needs and Debian does not
# ship for the target: JsonCpp and SQLite from Debian's source packages, and
# GoogleTest from /usr/src/googletest. They go to .deps/ppc32 in the checkout
# (ignored by git); a stamp file makes a second run a no-op.
#   scripts/ppc32-deps.sh [--force]
# Needs root the first time only if Debian's source entries are missing.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)

prefix=$top/.deps/ppc32
work=$top/.deps/ppc32-build
stamp=$prefix/.stamp-1
toolchain=$top/cmake/toolchain-ppc32.cmake
export QARN_PPC32_BOOTSTRAP=1
jobs=${QARN_DEPS_JOBS:-2}

[ "${1:-}" = "--force" ] && rm -f "$stamp"
[ -f "$stamp" ] && exit 0

log=$work/build.log
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
: >"$log"

fail() {
  echo "ppc32-deps: $1 failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

step() {
  echo "ppc32-deps: $1" >&2
}

# apt-get source needs deb-src entries; make them from the machine's own
# deb entries so that the sources match the installed packages.
src_list=/etc/apt/sources.list.d/debian-src.sources
if ! apt-get source --print-uris -qq libjsoncpp >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ppc32-deps: no Debian source entries; run once as root" >&2
    exit 1
  fi
  step "adding Debian source entries ($src_list)"
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
  apt-get update -qq >>"$log" 2>&1 || fail "apt-get update"
fi

step "fetching JsonCpp and SQLite sources"
(cd "$work" && apt-get source -qq libjsoncpp sqlite3) >>"$log" 2>&1 || fail "apt-get source"
jsoncpp_src=$(find "$work" -maxdepth 1 -type d -name 'libjsoncpp-*' | head -n 1)
sqlite_src=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)

cross_cmake() {
  # $1 source dir, $2 build dir, then extra cache settings
  src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "$@" >>"$log" 2>&1 &&
    cmake --build "$bld" -j "$jobs" >>"$log" 2>&1 &&
    cmake --install "$bld" >>"$log" 2>&1
}

step "building JsonCpp"
cross_cmake "$jsoncpp_src" "$work/jsoncpp" \
  -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
  -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_OBJECT_LIBS=OFF ||
  fail "JsonCpp"

step "building GoogleTest"
cross_cmake /usr/src/googletest "$work/googletest" -DBUILD_GMOCK=ON ||
  fail "GoogleTest"

step "building SQLite"
mkdir -p "$work/sqlite"
(
  cd "$work/sqlite" &&
    "$sqlite_src/configure" --host=powerpc-linux-gnu --build="$(gcc -dumpmachine)" \
      BUILD_CC=gcc CFLAGS="-O2 -DSQLITE_ENABLE_COLUMN_METADATA" \
      --prefix="$prefix" --libdir="$prefix/lib" --disable-tcl --disable-readline \
      --disable-editline --disable-static --enable-threadsafe &&
    make -j "$jobs" CROSS_BUILDING=yes lib_install sqlite3.h sqlite3.pc &&
    install -d "$prefix/include" "$prefix/lib/pkgconfig" &&
    install -m 0644 sqlite3.h "$sqlite_src/src/sqlite3ext.h" "$prefix/include" &&
    install -m 0644 sqlite3.pc "$prefix/lib/pkgconfig"
) >>"$log" 2>&1 || fail "SQLite"

touch "$stamp"
step "done: $prefix"
