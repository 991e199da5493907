#!/usr/bin/env bash
# Builds the bench programs (an optimised build without sanitizers) and runs
# them one after another, printing their figures.  Re-running skips what is
# already in place.
set -euo pipefail

programs=(MarshalRoundTripBench TaskThroughputBench IdleLoopCpuBench ReceiveThroughputBench FrameLatencyBench
          AddFrameBench FanOutBench LateJoinBench PythonBench PushLatencyBench)
# The names these benchmarks had before, still taken by --only.
declare -A formerNames=(
    [marshal_round_trip]=MarshalRoundTripBench [task_throughput]=TaskThroughputBench
    [idle_loop_cpu]=IdleLoopCpuBench [receive_throughput]=ReceiveThroughputBench
    [frame_latency]=FrameLatencyBench [late_join]=LateJoinBench [python]=PythonBench
)

usage() {
    cat <<USAGE
Usage: scripts/bench.sh [--build-dir DIR] [--only PROGRAM] [--quick] [-j N]

Builds and runs the benchmarks in bench/:
  MarshalRoundTripBench   marshalled call round trip beside a mutex +
                          condition variable hand-off (median and 99th
                          percentile, us)
  TaskThroughputBench     tasks per second through the scheduler queue, from
                          1, 2, 4 and 8 producer threads
  IdleLoopCpuBench        CPU time per second of wall time of one running,
                          idle manager
  ReceiveThroughputBench  highest frame and bit rate our client takes from
                          our server on loopback without a loss, UDP and TCP,
                          beside ffmpeg receiving the same stream
  FrameLatencyBench       AddFrame on our server to Receive on our client on
                          loopback, UDP and TCP (median and 99th percentile,
                          us)
  PythonBench             the Python module: add_frame throughput beside a
                          C++ host doing the same, and pictures per second
                          through the Client iterator beside ffmpeg -c copy
                          (python/bench/python_bench.py)
  AddFrameBench           frames and bytes per second that host threads queue
                          on one track (1 KB, 64 KB, 1 MB; 1 and 4 threads)
  FanOutBench             one 30 fps 2 Mbit/s stream to 1-8000 UDP and
                          500-2000 TCP viewers beside GStreamer's RTSP server:
                          share of fed frames received, Mbit/s, server CPU,
                          CPU per packet, RSS and descriptors, the viewers'
                          own CPU, capacity, and the bare loopback sendmmsg
                          floor for as many sockets; and tarpon-serve with
                          one viewer beside GStreamer's server; then the
                          same for an H.265 stream of the same bit rate
                          (--codec h265; about 10 minutes each)
  PushLatencyBench        one pusher (RECORD, 30 fps 2 Mbit/s H.264) served
                          again to 100 viewers, tarpon-serve --accept-push
                          beside GStreamer's server in RECORD mode: push to
                          viewer latency (p50, p99), frames received, server
                          CPU (about 30 s)
  LateJoinBench           players joining a live stream 5.3 s in, tarpon-serve
                          beside GStreamer's RTSP server in the same run: time
                          to the first decoded picture, decoder errors, lost
                          packets, age of the first picture, audio/video
                          offset (bench/late_join.py; about 80 s, 3 runs
                          without --quick); then the same for H.265 video
                          of the same bit rate (--codec h265)

  --build-dir DIR   build folder (default: build-bench)
  --only PROGRAM    run one of the programs above only (the former names,
                    e.g. frame_latency, are still taken)
  --quick           shorter runs (rougher figures), for a smoke check
  -j N              parallel build jobs (default: 8, or fewer CPUs)

Each program also runs on its own; see build-bench/bench/PROGRAM --help
(bench/late_join.py --help for LateJoinBench).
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
    only="${formerNames[$only]:-$only}"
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
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARPON_SANITIZER= \
    -DTARPON_BUILD_BENCH=ON -DTARPON_BUILD_TESTS=OFF -DTARPON_BUILD_TOOLS=ON >/dev/null
targets=()
for p in "${programs[@]}"; do
    case "$p" in
        PythonBench) targets+=(AddFrameBench add_frame_host _tarpon) ;;
        FanOutBench) targets+=(FanOutBench LoopbackFloorBench tarpon-serve) ;;
        PushLatencyBench) targets+=(PushLatencyBench tarpon-serve) ;;
        LateJoinBench) targets+=(tarpon-serve) ;;  # a script around tarpon-serve
        *) targets+=("$p") ;;
    esac
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

declare -A quickArgs=(
    [MarshalRoundTripBench]="--rounds 4 --calls 500 --warmup 200"
    [TaskThroughputBench]="--tasks 100000 --repeat 1"
    [IdleLoopCpuBench]="--seconds 1 --control-seconds 1"
    [ReceiveThroughputBench]="--trial-ms 300 --max-rate 4000"
    [FrameLatencyBench]="--frames 200 --warmup 20"
    [PythonBench]="--quick"
    [AddFrameBench]="--benchmark_min_time=0.05"
    [FanOutBench]="--seconds 2 --udp 1,100,500 --tcp 100 --tls 100"
    [LateJoinBench]="--runs 1"
    [PushLatencyBench]="--seconds 3"
)
# FanOutBench measures GStreamer's server and tarpon-serve beside ours, and
# both servers over TLS.
declare -A fixedArgs=(
    [FanOutBench]="--peer bench/gst_rtsp_peer.py --serve-tool $build/tools/tarpon-serve --tls 100,300,500 --floor $build/bench/LoopbackFloorBench"
    [PushLatencyBench]="--peer bench/gst_record_peer.py --serve-tool $build/tools/tarpon-serve"
)
# These run once per codec: H.264, then H.265 at the same bit rate.
declare -A codecRuns=([FanOutBench]="h264 h265" [LateJoinBench]="h264 h265")
for p in "${programs[@]}"; do
  for codec in ${codecRuns[$p]:-h264}; do
    args=()
    [ -n "${fixedArgs[$p]:-}" ] && read -r -a args <<<"${fixedArgs[$p]}"
    if [ $quick = 1 ]; then
        read -r -a more <<<"${quickArgs[$p]}"
        args+=("${more[@]}")
    fi
    if [ -n "${codecRuns[$p]:-}" ]; then
        echo "== $p ($codec)"
    else
        echo "== $p"
    fi
    if [ "$p" = PythonBench ]; then
        PYTHONPATH="$build/python/tarpon-python" /usr/bin/python3 python/bench/python_bench.py \
            --cxx-bench "$build/bench/AddFrameBench" --cxx-host "$build/python/add_frame_host" "${args[@]}"
    elif [ "$p" = LateJoinBench ]; then
        [ ${#args[@]} -gt 0 ] || args=(--runs 3)
        /usr/bin/python3 bench/late_join.py "$build/tools/tarpon-serve" \
            --openrtsp .deps/live555/bin/openRTSP --codec "$codec" "${args[@]}"
    elif [ -n "${codecRuns[$p]:-}" ]; then
        "$build/bench/$p" --codec "$codec" "${args[@]}"
    else
        "$build/bench/$p" "${args[@]}"
    fi
    echo
  done
done
