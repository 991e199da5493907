#!/usr/bin/env bash
# The configure-time check of LIVE555, against the headers in use and two
# made-up releases: another release number with the same internals is
# accepted with a warning; a release whose writeSocket lost its TTL argument
# stops the configure step, saying what to do.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
pc_dir=${1:?usage: live555-check-test.sh PKG_CONFIG_DIR}
scratch=$(mktemp -d /tmp/tarpon-live555-check.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(check CXX)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIVE555 REQUIRED live555)
if(FAKE_VERSION)
  set(LIVE555_VERSION \${FAKE_VERSION})
endif()
if(FAKE_INCLUDE)
  set(LIVE555_INCLUDE_DIRS \${FAKE_INCLUDE})
endif()
include("$top/cmake/TarponCheckLive555.cmake")
CMAKE
export PKG_CONFIG_PATH="$pc_dir"
failures=0
expect() {  # expect DESCRIPTION STATUS PATTERN LOG
    # CMake folds long messages at blanks, where the folder's length says.
    local got=0; tr -s ' \n' '  ' <"$4" | grep -q "$3" || got=1
    if [ "$got" = 0 ] && [ "$2" = "$5" ]; then echo "ok: $1"; else echo "FAILED: $1"; cat "$4"; failures=$((failures + 1)); fi
}
run() { local s=0; cmake -S "$scratch" -B "$scratch/$1" "${@:2}" >"$scratch/$1.log" 2>&1 || s=1; echo "$s"; }

s=$(run same)
expect "the release in use configures without a word" 0 "Configuring done" "$scratch/same.log" "$s"
if grep -q "CMake Warning" "$scratch/same.log"; then echo "FAILED: a warning for the release in use"; failures=$((failures + 1)); fi

s=$(run newer -DFAKE_VERSION=2099.01.01)
expect "another release with the same internals is accepted with a warning" 0 "is not the release Tarpon is written against" "$scratch/newer.log" "$s"

inc="$scratch/include"
cp -r "$(pkg-config --variable=includedir live555)" "$inc"
sed -i 's/^\([[:space:]]*\)u_int8_t ttlArg,$/\1/' "$inc/groupsock/GroupsockHelper.hh"
s=$(run changed -DFAKE_VERSION=2099.01.01 "-DFAKE_INCLUDE=$inc/liveMedia;$inc/groupsock;$inc/BasicUsageEnvironment;$inc/UsageEnvironment")
expect "a release whose send routine changed stops the configure step" 1 "lacks internals Tarpon relies on" "$scratch/changed.log" "$s"
expect "and says where to look" 1 "docs/live555-release.md" "$scratch/changed.log" "$s"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
