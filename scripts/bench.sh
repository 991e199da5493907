#!/usr/bin/env bash
# Builds the bench programs (an optimised build without sanitizers) and runs
# them one after another, printing their figures.  Re-running skips what is
# already in place.
set -euo pipefail

programs=(marshal_round_trip task_throughput idle_loop_cpu receive_throughput frame_latency late_join)

usage() {
    cat <<USAGE
Usage: scripts/bench.sh [--build-dir DIR] [--only PROGRAM] [--quick] [-j N]

Builds and runs the benchmarks in bench/:
  marshal_round_trip  marshalled call round trip beside a mutex + condition
                      variable hand-off (median and 99th percentile, us)
  task_throughput     tasks per second through the scheduler queue, from
                      1, 2, 4 and 8 producer threads
  idle_loop_cpu       CPU time per second of wall time of one running, idle
                      manager
  receive_throughput  highest frame and bit rate our client takes from our
                      server on loopback without a loss, UDP and TCP, beside
                      ffmpeg receiving the same stream
  frame_latency       AddFrame on our server to Receive on our client on
                      loopback, UDP and TCP (median and 99th percentile, us)
  late_join           players joining a live stream 5.3 s in, tarpon-serve
                      beside GStreamer's RTSP server in the same run: time to
                      the first decoded picture, decoder errors, lost
                      packets, age of the first picture, audio/video offset
                      (bench/late_join.py; about 80 s, 3 runs without --quick)

  --build-dir DIR   build folder (default: build-bench)
  --only PROGRAM    run one of the programs above only
  --quick           shorter runs (rougher figures), for a smoke check
  -j N              parallel build jobs (default: 8, or fewer CPUs)

Each program also runs on its own; see build-bench/bench/PROGRAM --help.
The figures move with other work on the machine: compare runs made on an
otherwise idle machine.
USAGE
}

build=""
only=""
quick=0
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build="${2:-}"; shift 2 ;;
        --only) only="${2:-}"; shift 2 ;;
        --quick) quick=1; shift ;;
        -j) jobs="${2:-}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "bench.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
if [ -n "$only" ]; then
    found=0
    for p in "${programs[@]}"; do [ "$p" = "$only" ] && found=1; done
    if [ $found = 0 ]; then
        echo "bench.sh: --only takes one of: ${programs[*]}" >&2
        exit 2
    fi
    programs=("$only")
fi

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh
bash scripts/fetch-live555.sh >/dev/null

[ -n "$build" ] || build=build-bench
# late_join is a script around tarpon-serve, the others are bench programs.
targets=()
for p in "${programs[@]}"; do
    if [ "$p" = late_join ]; then targets+=(tarpon-serve); else targets+=("$p"); fi
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARPON_SANITIZER= \
    -DTARPON_BUILD_BENCH=ON -DTARPON_BUILD_TESTS=OFF -DTARPON_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

declare -A quickArgs=(
    [marshal_round_trip]="--rounds 4 --calls 500 --warmup 200"
    [task_throughput]="--tasks 100000 --repeat 1"
    [idle_loop_cpu]="--seconds 1 --control-seconds 1"
    [receive_throughput]="--trial-ms 300 --max-rate 4000"
    [frame_latency]="--frames 200 --warmup 20"
    [late_join]="--runs 1"
)
for p in "${programs[@]}"; do
    args=()
    [ $quick = 1 ] && read -r -a args <<<"${quickArgs[$p]}"
    echo "== $p"
    if [ "$p" = late_join ]; then
        [ ${#args[@]} -gt 0 ] || args=(--runs 3)
        /usr/bin/python3 bench/late_join.py "$build/tools/tarpon-serve" \
            --openrtsp .deps/live555/bin/openRTSP "${args[@]}"
    else
        "$build/bench/$p" "${args[@]}"
    fi
    echo
done
