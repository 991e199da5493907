#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on
# a copy of its seed corpus (the committed seeds stay as they are).
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/fuzz.sh [--seconds N] [--build-dir DIR]

Builds tests/fuzz/*Fuzz.cpp with clang++ (libFuzzer, AddressSanitizer and
UndefinedBehaviorSanitizer) and runs each target for N seconds (default 60).
A crash, a leak or a sanitizer report fails the run; the reproducer is left
in the build folder.
USAGE
}

seconds=60
build=build-fuzz
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="${2:-}"; shift 2 ;;
        --build-dir) build="${2:-}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "fuzz.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if ! command -v clang++ >/dev/null; then
    echo "fuzz.sh: clang++ is missing; run scripts/install-packages.sh first" >&2
    exit 1
fi
mkdir -p "$build"

# target name -> the sources it needs besides the fuzz target itself
declare -A sources=(
    [AuthorizationParserFuzz]="server/AuthorizationParser.cpp"
)
declare -A corpora=(
    [AuthorizationParserFuzz]="tests/fuzz/corpus/authorization"
)

for target in "${!sources[@]}"; do
    exe="$build/$target"
    clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I "$top" "tests/fuzz/$target.cpp" ${sources[$target]} -o "$exe"
    work="$build/$target.corpus"
    rm -rf "$work"
    mkdir -p "$work"
    cp "${corpora[$target]}"/* "$work/"
    echo "fuzzing $target for ${seconds}s" >&2
    (cd "$build" && "./$target" -max_total_time="$seconds" -print_final_stats=1 "$target.corpus" 2>&1 | tail -n 12)
done
