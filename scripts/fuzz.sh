#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on
# a copy of its seed corpus (the committed seeds stay as they are).
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/fuzz.sh [--seconds N] [--build-dir DIR] [--only TARGET]

Builds tests/fuzz/*Fuzz.cpp with clang++ (libFuzzer, AddressSanitizer and
UndefinedBehaviorSanitizer) and runs each target for N seconds (default 60).
The targets that drive the real module (a running server, CreateMediaSession,
the client's depacketisers) link a build of the module made with the same
instrumentation, in DIR/module.  A crash, a leak, a sanitizer report or an
input that runs longer than the target's timeout (a hang) fails the run; the
reproducer is left in DIR.  Add it to the target's corpus folder under
tests/fuzz/corpus once mended, so it stays a regression case.
USAGE
}

seconds=60
build=build-fuzz
only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="${2:-}"; shift 2 ;;
        --build-dir) build="${2:-}"; shift 2 ;;
        --only) only="${2:-}"; shift 2 ;;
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
mkdir -p "$build"
build=$(cd "$build" && pwd)
pc_dir=$(bash scripts/fetch-live555.sh | tail -n 1)
export PKG_CONFIG_PATH="$pc_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

fuzz_flags=(-g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# The module, instrumented for coverage and with the sanitizers.
module="$build/module"
cmake -S . -B "$module" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARPON_SANITIZER=address \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DTARPON_BUILD_TESTS=OFF -DTARPON_BUILD_BENCH=OFF \
    -DTARPON_BUILD_TOOLS=OFF >/dev/null
cmake --build "$module" -j "$(nproc)" --target tarpon >/dev/null
module_flags=(-DNO_STD_LIB $(pkg-config --cflags live555) -L"$module" -Wl,-rpath,"$module"
              -ltarpon $(pkg-config --libs live555) -Wl,-rpath,"$(pkg-config --variable=libdir live555)"
              -lssl -lcrypto -lpthread)

# target -> what it is built from besides itself ("module" links the module)
declare -A sources=(
    [AuthorizationParserFuzz]="server/AuthorizationParser.cpp"
    [RtspServerFuzz]="module"
    [SdpFuzz]="module"
    [RtpDepacketiserFuzz]="module"
)
declare -A corpora=(
    [AuthorizationParserFuzz]="tests/fuzz/corpus/authorization"
    [RtspServerFuzz]="tests/fuzz/corpus/rtsp"
    [SdpFuzz]="tests/fuzz/corpus/sdp"
    [RtpDepacketiserFuzz]="tests/fuzz/corpus/rtp"
)
# target -> its dictionary, if it has one
declare -A dictionaries=(
    [RtspServerFuzz]="tests/fuzz/rtsp.dict"
)
# A single input may take this long (seconds) before it counts as a hang.
declare -A timeouts=(
    [AuthorizationParserFuzz]=5
    [RtspServerFuzz]=10
    [SdpFuzz]=10
    [RtpDepacketiserFuzz]=10
)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for target in AuthorizationParserFuzz RtspServerFuzz SdpFuzz RtpDepacketiserFuzz; do
    [ -z "$only" ] || [ "$only" = "$target" ] || continue
    exe="$build/$target"
    if [ "${sources[$target]}" = module ]; then
        clang++ -std=c++17 "${fuzz_flags[@]}" -I "$top" "tests/fuzz/$target.cpp" -o "$exe" "${module_flags[@]}"
    else
        clang++ -std=c++17 "${fuzz_flags[@]}" -I "$top" "tests/fuzz/$target.cpp" ${sources[$target]} -o "$exe"
    fi
    work="$build/$target.corpus"
    rm -rf "$work"
    mkdir -p "$work"
    cp "${corpora[$target]}"/* "$work/"
    echo "fuzzing $target for ${seconds}s" >&2
    dict=()
    [ -z "${dictionaries[$target]:-}" ] || dict=(-dict="$top/${dictionaries[$target]}")
    (cd "$build" && "./$target" -max_total_time="$seconds" -timeout="${timeouts[$target]}" -print_final_stats=1 \
        "${dict[@]}" "$target.corpus" 2>&1 | tail -n 12; exit "${PIPESTATUS[0]}")
done
