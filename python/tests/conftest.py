"""What the tests of the tarpon package share: free ports, an H.264 encoder,
and the peers they start (tarpon-serve, GStreamer's RTSP server, ffmpeg).

Every peer listens on 127.0.0.1 on a free port, and every wait is bounded.
The build tree is found through TARPON_TEST_BUILD_DIR (set by ctest), or
build/ beside python/.
"""
import contextlib
import fractions
import os
import random
import socket
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TARPON_TEST_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD_DIR = os.environ.get("TARPON_TEST_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PACKAGE_DIR = os.path.join(BUILD_DIR, "python", "tarpon-python")
if PACKAGE_DIR not in sys.path:
    sys.path.insert(0, PACKAGE_DIR)

import av  # noqa: E402
import numpy as np  # noqa: E402

import tarpon  # noqa: E402

WIDTH, HEIGHT, RATE = 320, 240, 25


_next_port = random.randrange(20000, 32768)


def free_port():
    """A TCP port nobody listens on now (its UDP twin is free too, for RTP).

    Ports come one after another from a place chosen at random per process
    below the kernel's ephemeral range (32768 and up), so that no player's
    or other test's outgoing socket takes one before the server binds it,
    and no port is given twice."""
    global _next_port
    for _ in range(1000):
        port = 20000 + (_next_port - 20000) % 12768
        _next_port += 1
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free port")


def test_pattern(i, width=WIDTH, height=HEIGHT):
    """Frame i of a moving numpy test pattern (RGB), different for every i."""
    y, x = np.mgrid[0:height, 0:width]
    img = np.empty((height, width, 3), np.uint8)
    img[..., 0] = (x + 4 * i) % 256
    img[..., 1] = (y + 2 * i) % 256
    img[..., 2] = (i * 7) % 256
    return img


def encode_pattern(count, width=WIDTH, height=HEIGHT, gop=RATE):
    """count frames of the test pattern as H.264 Annex B access units (libx264, SPS and PPS before each IDR)."""
    enc = av.CodecContext.create("libx264", "w")
    enc.width, enc.height, enc.pix_fmt = width, height, "yuv420p"
    enc.time_base = fractions.Fraction(1, RATE)
    enc.framerate = fractions.Fraction(RATE, 1)
    enc.options = {"preset": "ultrafast", "tune": "zerolatency",
                   "x264-params": f"keyint={gop}:min-keyint={gop}:scenecut=0:repeat-headers=1"}
    units = []
    for i in range(count):
        frame = av.VideoFrame.from_ndarray(test_pattern(i, width, height), format="rgb24").reformat(format="yuv420p")
        frame.pts = i
        units += [bytes(p) for p in enc.encode(frame)]
    units += [bytes(p) for p in enc.encode(None)]
    return units


class Feeder:
    """Feeds access units to a track in real time from a thread, looping, until stopped."""

    def __init__(self, track, units, rate=RATE):
        self.track, self.units, self.rate = track, units, rate
        self.stopped = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start = time.monotonic()
        while not self.stopped.is_set():
            try:
                self.track.add_frame(self.units[self.sent % len(self.units)], pts=self.sent / self.rate)
            except tarpon.Error:  # the server was closed under us
                return
            self.sent += 1
            delay = start + self.sent / self.rate - time.monotonic()
            if delay > 0:
                self.stopped.wait(delay)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join(5)


@contextlib.contextmanager
def process(args, ready=None, timeout=20, **kw):
    """Runs a peer; with ready, waits (bounded) for a stdout line starting with it and yields (proc, line)."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    try:
        line = None
        if ready is not None:
            deadline = time.monotonic() + timeout
            lines = []

            def read():
                for text in proc.stdout:
                    lines.append(text)
                    if text.startswith(ready):
                        return

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            reader.join(max(0, deadline - time.monotonic()))
            found = [t for t in lines if t.startswith(ready)]
            if not found:
                proc.kill()
                _, err = proc.communicate(timeout=5)
                pytest.fail(f"{args[0]} did not start: {err[-2000:]}")
            line = found[0].strip()
        yield proc, line
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


def tool(name):
    path = os.path.join(BUILD_DIR, "tools", name)
    if not os.path.exists(path):
        pytest.skip(f"{name} is not built (TARPON_BUILD_TOOLS)")
    return path


@pytest.fixture(scope="session")
def test_clip(tmp_path_factory):
    """A 4-second MP4 clip: H.264 test pattern (SPS/PPS repeated) and AAC tone."""
    path = str(tmp_path_factory.mktemp("clip") / "clip.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc=size={WIDTH}x{HEIGHT}:rate={RATE}",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-x264-params", "repeat-headers=1:keyint=25:min-keyint=25:scenecut=0",
                    "-c:a", "aac", "-b:a", "64k", path], check=True, timeout=60)
    return path


@pytest.fixture
def tarpon_serve(test_clip):
    """tarpon-serve looping the clip: yields (rtsp_port, http_port)."""
    port, http_port = free_port(), free_port()
    with process([tool("tarpon-serve"), "--port", str(port), "--http-port", str(http_port), "--loop",
                  test_clip], ready="rtsp://") as (proc, url):
        # The URL is printed once the stream is served, which may be before
        # its first SPS: give the description time to hold it.
        time.sleep(1)
        yield port, http_port


@pytest.fixture
def gst_server():
    """GStreamer's RTSP server (H.264 and AAC at /test): yields its port."""
    script = os.path.join(SOURCE_DIR, "tests", "client", "peers", "gst_rtsp_server.py")
    with process(["/usr/bin/python3", script], ready="PORT ") as (proc, line):
        yield int(line.split()[1])


def nal_type(data):
    return data[0] & 0x1F


def nal_units(annexb):
    """The NAL units of an Annex B buffer, without start codes."""
    out, i, start, n = [], 0, None, len(annexb)
    while i + 2 < n:
        if annexb[i] == 0 and annexb[i + 1] == 0 and annexb[i + 2] == 1:
            if start is not None:
                end = i - 1 if i > 0 and annexb[i - 1] == 0 else i
                out.append(annexb[start:end])
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        out.append(annexb[start:])
    return [u for u in out if u]
