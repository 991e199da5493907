#!/usr/bin/python3
"""Benchmarks of the tarpon Python module, each beside its peer in the same run:

  add_frame     frames per second Python queues on one published H.264
                track with Track.add_frame (1 KB and 64 KB frames, one
                thread), beside add_frame_host, a C++ host of the public
                interfaces doing the same, in alternating rounds; and beside
                bench/AddFrameBench (AddFrame on a track of no server).
  iterate       pictures per second a tarpon.Client iterator receives from a
                stream offered at a high rate, beside ffmpeg -c copy receiving
                the same stream right after (both over TCP on loopback).

    python_bench.py --cxx-bench build-bench/bench/AddFrameBench \
                    --cxx-host build-bench/python/add_frame_host [--quick]

Run by scripts/bench.sh --only python, which builds both and sets PYTHONPATH.
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import textwrap
import time

import tarpon

SIZES = [1 << 10, 64 << 10]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cxx_add_frame(path, seconds):
    filt = "BM_AddFrame/(1024|65536)/real_time/threads:1$"
    out = subprocess.run([path, f"--benchmark_filter={filt}", "--benchmark_format=json",
                          f"--benchmark_min_time={seconds}"], capture_output=True, text=True, check=True)
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        size = int(re.match(r"BM_AddFrame/(\d+)", b["name"]).group(1))
        rates[size] = b["items_per_second"]
    return rates


def host_add_frame(path, size, seconds):
    out = subprocess.run([path, str(free_port()), str(size), str(seconds)], capture_output=True, text=True,
                         check=True, timeout=seconds + 30)
    return float(out.stdout.strip())


def python_add_frame(size, seconds):
    with tarpon.Server(port=free_port()) as server:
        video = tarpon.H264(1920, 1080)
        server.publish("bench", tracks=[video])
        frame = bytes([0x41]) * size  # one non-IDR slice NAL unit, as the C++ bench feeds
        add = video.add_frame
        for _ in range(1000):
            add(frame)
        calls, start = 0, time.perf_counter()
        deadline = start + seconds
        while True:
            for _ in range(1000):
                add(frame)
            calls += 1000
            now = time.perf_counter()
            if now >= deadline:
                return calls / (now - start)


SENDER = textwrap.dedent("""
    import sys, time, fractions, av, numpy as np, tarpon
    port, rate = int(sys.argv[1]), float(sys.argv[2])
    enc = av.CodecContext.create("libx264", "w")
    enc.width, enc.height, enc.pix_fmt = 160, 120, "yuv420p"
    enc.time_base = fractions.Fraction(1, 25)
    enc.options = {"preset": "ultrafast", "tune": "zerolatency",
                   "x264-params": "keyint=50:min-keyint=50:scenecut=0:repeat-headers=1"}
    units = []
    for i in range(100):
        f = av.VideoFrame.from_ndarray(np.full((120, 160, 3), (i * 5) % 256, np.uint8), format="rgb24")
        f = f.reformat(format="yuv420p"); f.pts = i
        units += [bytes(p) for p in enc.encode(f)]
    with tarpon.Server(port=port) as server:
        video = tarpon.H264(160, 120, max_queued=4096)
        server.publish("fast", tracks=[video])
        print("ready", flush=True)
        start, i = time.monotonic(), 0
        while True:
            for _ in range(10):
                video.add_frame(units[i % len(units)], pts=i / rate)
                i += 1
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
""")


def iterate_pictures(url, seconds):
    """Pictures (NAL units gathered by time) per second through the iterator."""
    with tarpon.Client(url, transport="tcp", timeout=5, queue=8192) as client:
        pictures, nals, last_pts, start = 0, 0, None, None
        for _, data, pts, _ in client:
            if start is None:
                start = time.perf_counter()
            nals += 1
            if pts != last_pts:
                pictures += 1
                last_pts = pts
            if time.perf_counter() - start >= seconds:
                break
        took = time.perf_counter() - start
        return pictures / took, nals / took, client.dropped


def ffmpeg_pictures(url, seconds):
    """Pictures per second ffmpeg -c copy takes, from its progress reports over seconds of wall time."""
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-stats_period", "0.25", "-progress", "pipe:1",
                             "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    marks = []
    try:
        deadline = time.monotonic() + seconds + 20
        for line in proc.stdout:
            if line.startswith("frame="):
                frames = int(line.split("=", 1)[1])
                if frames > 0:
                    marks.append((time.perf_counter(), frames))
                if len(marks) > 1 and marks[-1][0] - marks[0][0] >= seconds or time.monotonic() > deadline:
                    break
    finally:
        proc.terminate()
        proc.wait(10)
    if len(marks) < 2:
        return 0.0
    return (marks[-1][1] - marks[0][1]) / (marks[-1][0] - marks[0][0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cxx-bench", required=True, help="path of bench/AddFrameBench")
    parser.add_argument("--cxx-host", required=True, help="path of add_frame_host (built beside the module)")
    parser.add_argument("--quick", action="store_true", help="shorter runs (rougher figures)")
    parser.add_argument("--rate", type=float, nargs="+", default=[2000, 10000, 30000],
                        help="pictures per second offered, one run each (default 2000 10000 30000)")
    args = parser.parse_args()
    seconds = 0.5 if args.quick else 2.0
    tarpon.set_debug_lines(False)

    rounds = 2 if args.quick else 10
    round_seconds = 0.5
    print("add_frame from Python beside AddFrame from C++ (one thread, H.264 track, queue at its limit;")
    print(f"median of {rounds} alternating rounds of {round_seconds:g} s each)")
    host_runs, py_runs = {n: [] for n in SIZES}, {n: [] for n in SIZES}
    for _ in range(rounds):
        for size in SIZES:
            host_runs[size].append(host_add_frame(args.cxx_host, size, round_seconds))
            py_runs[size].append(python_add_frame(size, round_seconds))
    bench = cxx_add_frame(args.cxx_bench, seconds)
    print(f"  {'frame':>8} {'C++ host':>12} {'Python':>12} {'ratio':>6}  goal   {'AddFrameBench':>14}")
    for size in SIZES:
        cxx, py = statistics.median(host_runs[size]), statistics.median(py_runs[size])
        goal = 0.5 if size == 1 << 10 else 0.9
        print(f"  {size // 1024:>5} KB {cxx:>12,.0f} {py:>12,.0f} {py / cxx:>6.2f}  >= {goal} {bench[size]:>14,.0f}")
    print("  (frames/s; the C++ host and Python publish the track on a server, AddFrameBench feeds one of none)")

    measure = 2.0 if args.quick else 5.0
    for rate in args.rate:
        print(f"\nframes received over TCP from a stream offered at {rate:.0f} pictures/s (160x120 H.264, "
              f"{measure:g} s each)")
        port = free_port()
        with subprocess.Popen([sys.executable, "-c", SENDER, str(port), str(rate)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True) as sender:
            try:
                if sender.stdout.readline().strip() != "ready":
                    raise SystemExit("python_bench: the sender did not start")
                time.sleep(0.5)
                url = f"rtsp://127.0.0.1:{port}/fast"
                pictures, nals, dropped = iterate_pictures(url, measure)
                ff = ffmpeg_pictures(url, measure)
            finally:
                sender.terminate()
                sender.wait(10)
        print(f"  tarpon.Client iterator: {pictures:>8,.0f} pictures/s ({nals:,.0f} NAL units/s, {dropped} dropped)")
        print(f"  ffmpeg -c copy:         {ff:>8,.0f} pictures/s")


if __name__ == "__main__":
    main()
