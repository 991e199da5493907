#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds Tarpon and runs its
# tests.  Re-running skips what is already in place.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/test.sh [--sanitize address|thread] [--build-dir DIR] [-L LABEL] [-j N]

  --sanitize address   build with AddressSanitizer and UndefinedBehaviorSanitizer
  --sanitize thread    build with ThreadSanitizer (runs the library's tests
                       and the in-process interop tests, not the tool tests,
                       unless -L says otherwise)
  --build-dir DIR      build folder (default: build, or build-<sanitizer>)
  -L LABELS            run only the tests of these folders, separated by '|':
                       core, client, server, publishing, interop, public, load,
                       python (the Python module's pytest tests; plain
                       build only), deps (the LIVE555 route; needs the
                       Debian mirror)
  -j N                 parallel build jobs (default: number of CPUs); tests run
                       at most 6 at a time, since many of them stream media in
                       real time to real players over loopback
USAGE
}

sanitizer=""
build=""
label=""
jobs=$(nproc)
while [ $# -gt 0 ]; do
    case "$1" in
        --sanitize) sanitizer="${2:-}"; shift 2 ;;
        --build-dir) build="${2:-}"; shift 2 ;;
        -L) label="${2:-}"; shift 2 ;;
        -j) jobs="${2:-}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "test.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case "$sanitizer" in ""|address|thread) ;; *) echo "test.sh: --sanitize takes 'address' or 'thread'" >&2; exit 2 ;; esac

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh
# The package cache lets the LIVE555 route's test (deps) fetch again without
# downloading again.
bash scripts/fetch-live555.sh --cache "$top/.deps/apt-cache" >/dev/null

[ -n "$build" ] || build="build${sanitizer:+-$sanitizer}"
# The tool tests (ServeTool*, PlayServe*) run programs whose threads a ThreadSanitizer
# build of the test program does not see; the other interop tests (client
# and server in one process, IPv6, one loop for both) are the most
# cross-threaded of all.
tsan_exclude=""
if [ "$sanitizer" = thread ] && [ -z "$label" ]; then
    label="core|publishing|server|client|interop"
    tsan_exclude="ServeTool|PlayServe"
fi

# Warnings in our own code fail the build; a sanitizer build measures no
# benchmark, so it builds none.
bench=ON
[ -z "$sanitizer" ] || bench=OFF
cmake -S . -B "$build" -DTARPON_SANITIZER="$sanitizer" -DTARPON_WERROR=ON -DTARPON_BUILD_BENCH="$bench" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
test_jobs=$(( jobs < 6 ? jobs : 6 ))
ctest_args=(--test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 600)
[ -n "$label" ] && ctest_args+=(-L "^(${label})\$")
[ -n "$tsan_exclude" ] && ctest_args+=(-E "$tsan_exclude")
# The LIVE555 route is the same in every build: the plain build runs it.
[ -n "$sanitizer" ] && ctest_args+=(-LE "^deps\$")
ctest "${ctest_args[@]}"
