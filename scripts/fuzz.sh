#!/usr/bin/env bash
# Builds the libFuzzer targets with CMake and clang and runs them all at once,
# each for a bounded time on a copy of its seed corpus (the committed seeds
# stay as they are).
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/fuzz.sh [--seconds N] [--build-dir DIR] [--only TARGET] [-j N]

Configures DIR as a clang build with libFuzzer, AddressSanitizer and
UndefinedBehaviorSanitizer (TARPON_BUILD_FUZZ=ON; the targets are listed in
tests/fuzz/CMakeLists.txt, one line each), builds the targets and the module
they drive, and runs every target at the same time for N seconds (default
60).  A crash, a leak, a sanitizer report or an input that runs longer than
the target's timeout (a hang) fails the run; the reproducer is left in
DIR/fuzz.  Add it to the target's corpus folder under tests/fuzz/corpus once
mended, so it stays a regression case.

  --seconds N      how long each target runs
  --build-dir DIR  the clang build folder (default: build-fuzz)
  --only TARGET    run this target alone
  -j N             parallel build jobs (default: number of CPUs)
USAGE
}

seconds=60
build=build-fuzz
only=""
jobs=$(nproc)
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="${2:-}"; shift 2 ;;
        --build-dir) build="${2:-}"; shift 2 ;;
        --only) only="${2:-}"; shift 2 ;;
        -j) jobs="${2:-}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "fuzz.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --seconds takes a whole number" >&2; exit 2 ;; esac

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if ! command -v clang++ >/dev/null; then
    echo "fuzz.sh: clang++ is missing; run scripts/install-packages.sh first" >&2
    exit 1
fi
bash scripts/fetch-live555.sh >/dev/null

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARPON_SANITIZER=address \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
    -DTARPON_BUILD_FUZZ=ON -DTARPON_BUILD_TESTS=OFF -DTARPON_BUILD_BENCH=OFF -DTARPON_BUILD_TOOLS=OFF \
    -DTARPON_BUILD_PYTHON=OFF -DTARPON_INSTALL=OFF -DTARPON_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target tarpon_fuzz_targets >/dev/null
build=$(cd "$build" && pwd)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Each line of the list: name, program, seed corpus, per-input timeout.
names=()
pids=()
while read -r name exe corpus timeout; do
    [ -z "$only" ] || [ "$only" = "$name" ] || continue
    work="$build/fuzz/$name.corpus"
    rm -rf "$work"
    mkdir -p "$work"
    cp "$corpus"/* "$work/"
    echo "fuzzing $name for ${seconds}s" >&2
    (cd "$build/fuzz" && exec "$exe" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
        "$name.corpus") >"$build/fuzz/$name.log" 2>&1 &
    names+=("$name")
    pids+=("$!")
done < "$build/fuzz-targets.txt"
[ ${#names[@]} -gt 0 ] || { echo "fuzz.sh: no target named '$only' in tests/fuzz/CMakeLists.txt" >&2; exit 2; }

failed=()
for i in "${!names[@]}"; do
    if wait "${pids[$i]}"; then status=0; else status=$?; fi
    echo "---- ${names[$i]} (exit status $status)"
    tail -n 12 "$build/fuzz/${names[$i]}.log"
    [ "$status" = 0 ] || failed+=("${names[$i]}")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: ${failed[*]} failed; the whole output is in $build/fuzz/<target>.log, the reproducer beside it" >&2
    exit 1
fi
