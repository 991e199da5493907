#!/usr/bin/env python3
"""Captures the fuzz targets' seed corpora from real traffic on loopback.

RTSP: the requests that ffprobe/ffmpeg (UDP, TCP, HTTP tunnel), GStreamer's
rtspsrc, LIVE555's openRTSP and tarpon-play send to tarpon-serve, and those
of ffmpeg and GStreamer's rtspclientsink pushing a stream to it (UDP and
TCP), recorded by a relay between them.  SDP: the descriptions tarpon-serve answers and those
ffmpeg writes for its RTP output.  RTP: the packets that ffmpeg and
GStreamer's payloaders send for H.264 (with STAP-A), AAC, MPEG-4 video and L16.

Usage: tests/fuzz/capture_seeds.py BUILD_DIR   (run from the repository top;
BUILD_DIR holds tools/tarpon-serve and tools/tarpon-play).  Every process it
starts is ended by pid, every wait is bounded, and only 127.0.0.1 is used.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.getcwd()
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
CORPUS = os.path.join(TOP, "tests", "fuzz", "corpus")
OPENRTSP = os.path.join(TOP, ".deps", "live555", "bin", "openRTSP")
SEPARATOR = b"\r\n--\r\n"


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write(folder, name, data):
    os.makedirs(os.path.join(CORPUS, folder), exist_ok=True)
    with open(os.path.join(CORPUS, folder, name), "wb") as f:
        f.write(data)


class Relay:
    """Forwards TCP connections to 127.0.0.1:target and keeps what clients sent."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.sent = []  # one bytearray per connection, in order of arrival
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            upstream = socket.create_connection(("127.0.0.1", self.target))
            record = bytearray()
            self.sent.append(record)
            threading.Thread(target=self.pump, args=(client, upstream, record), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, None), daemon=True).start()

    @staticmethod
    def pump(src, dst, record):
        src.settimeout(15)
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record is not None and len(record) < 8192:
                    record.extend(data[: 8192 - len(record)])
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.thread.join()
        self.listener.close()


def run(argv, seconds, cwd):
    # In the scratch folder: openRTSP writes what it receives there.
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, cwd=cwd)
    try:
        p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def make_media(folder):
    clip = os.path.join(folder, "clip.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "libx264",
                    "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip], check=True, timeout=60)
    return clip


def capture_rtsp(folder, clip):
    rtsp, http = free_port(), free_port()
    server = subprocess.Popen([os.path.join(BUILD, "tools", "tarpon-serve"), "--port", str(rtsp), "--http-port",
                               str(http), "--loop", clip], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        server.stdout.readline()
        peers = {
            "ffprobe-udp": (False, lambda u: ["ffprobe", "-v", "error", "-rtsp_transport", "udp", "-show_streams", u]),
            "ffmpeg-tcp": (False, lambda u: ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", u,
                                             "-t", "1", "-f", "null", "-"]),
            "ffmpeg-http": (True, lambda u: ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "http", "-i", u,
                                             "-t", "1", "-f", "null", "-"]),
            "gstreamer": (False, lambda u: ["gst-launch-1.0", "-q", "rtspsrc", "location=" + u, "protocols=tcp", "!",
                                            "fakesink", "num-buffers=20"]),
            "openrtsp": (False, lambda u: [OPENRTSP, "-d", "1", "-Q", u]),
            "openrtsp-http": (True, lambda u: [OPENRTSP, "-d", "1", "-T", str(relay_port[0]), u]),
            "tarpon-play": (False, lambda u: [os.path.join(BUILD, "tools", "tarpon-play"), u, "--seconds", "1",
                                              "--out", os.path.join(folder, "play")]),
        }
        for name, (tunnel, argv) in peers.items():
            relay = Relay(http if tunnel else rtsp)
            relay_port = [relay.port]
            url = "rtsp://127.0.0.1:%d/live" % relay.port
            run(argv(url), 20, folder)
            relay.close()
            if not relay.sent:
                print("capture_seeds: %s sent nothing" % name, file=sys.stderr)
                continue
            flags = b"\x02" if tunnel else b"\x00"
            write("rtsp", name, flags + SEPARATOR.join(bytes(r) for r in relay.sent[:4]))
        # The stream's description as tarpon-serve gives it.
        s = socket.create_connection(("127.0.0.1", rtsp), timeout=5)
        s.sendall(b"DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < 100:
            data = s.recv(65536)
            if not data:
                break
            answer += data
        s.close()
        write("sdp", "tarpon-serve", answer.split(b"\r\n\r\n", 1)[1])
    finally:
        server.kill()
        server.wait()


def capture_push(folder, clip):
    rtsp = free_port()
    server = subprocess.Popen([os.path.join(BUILD, "tools", "tarpon-serve"), "--port", str(rtsp), "--accept-push"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        server.stderr.readline()
        pushers = {
            "ffmpeg-push-udp": ["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-t", "1", "-c", "copy",
                                "-f", "rtsp", "-rtsp_transport", "udp"],
            "ffmpeg-push-tcp": ["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-t", "1", "-c", "copy",
                                "-f", "rtsp", "-rtsp_transport", "tcp"],
            "gstreamer-push-udp": ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "qtdemux", "!",
                                   "h264parse", "!", "rtspclientsink", "protocols=udp"],
            "gstreamer-push-tcp": ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "qtdemux", "!",
                                   "h264parse", "!", "rtspclientsink", "protocols=tcp"],
        }
        for name, argv in pushers.items():
            relay = Relay(rtsp)
            url = "rtsp://127.0.0.1:%d/%s" % (relay.port, name)
            if argv[0] == "ffmpeg":
                argv = argv + [url]
            else:
                argv = argv[:-1] + ["location=" + url, argv[-1]]
            run(argv, 20, folder)
            relay.close()
            if not relay.sent:
                print("capture_seeds: %s sent nothing" % name, file=sys.stderr)
                continue
            write("rtsp", name, b"\x00" + SEPARATOR.join(bytes(r) for r in relay.sent[:4]))
    finally:
        server.kill()
        server.wait()


def receive_rtp(argv, port, seconds=3, limit=40):
    """The RTP payloads (with marker bit) that argv sends to port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    packets = []
    deadline = time.time() + seconds
    while time.time() < deadline and len(packets) < limit:
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if len(data) < 12 or 192 <= data[1] <= 223:  # RTCP
            continue
        header = 12 + 4 * (data[0] & 0x0F)
        if data[0] & 0x10 and len(data) >= header + 4:
            header += 4 + 4 * struct.unpack(">H", data[header + 2:header + 4])[0]
        packets.append((bool(data[1] & 0x80), data[header:]))
    p.kill()
    p.wait()
    s.close()
    return packets


def rtp_seed(fmt, packets):
    out = bytearray([fmt])
    for marker, payload in packets:
        payload = payload[:1400]
        out += bytes([1 if marker else 0]) + struct.pack(">H", len(payload)) + payload
    return bytes(out)


def capture_rtp(folder, clip):
    h264 = os.path.join(folder, "clip.h264")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-an", "-c:v", "copy", "-bsf:v",
                    "h264_mp4toannexb", h264], check=True, timeout=60)
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-re"]
    sources = [
        (0, "ffmpeg-h264", lambda p: ff + ["-i", clip, "-an", "-c:v", "copy", "-f", "rtp", "rtp://127.0.0.1:%d" % p]),
        (0, "gstreamer-h264-stap-a", lambda p: ["gst-launch-1.0", "-q", "filesrc", "location=" + h264, "!",
                                                 "h264parse", "config-interval=-1", "!", "rtph264pay",
                                                 "aggregate-mode=zero-latency", "!", "udpsink", "host=127.0.0.1",
                                                 "port=%d" % p]),
        (1, "ffmpeg-aac", lambda p: ff + ["-i", clip, "-vn", "-c:a", "copy", "-f", "rtp", "rtp://127.0.0.1:%d" % p]),
        (2, "ffmpeg-mp4v", lambda p: ff + ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-c:v", "mpeg4",
                                           "-f", "rtp", "rtp://127.0.0.1:%d" % p]),
        (3, "ffmpeg-l16", lambda p: ff + ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-c:a", "pcm_s16be",
                                          "-ac", "1", "-f", "rtp", "rtp://127.0.0.1:%d" % p]),
    ]
    for fmt, name, argv in sources:
        port = free_port(socket.SOCK_DGRAM) & ~1
        packets = receive_rtp(argv(port), port)
        if not packets:
            print("capture_seeds: %s sent no RTP" % name, file=sys.stderr)
            continue
        write("rtp", name, rtp_seed(fmt, packets))
    # ffmpeg's own descriptions of such streams.
    for name, args in [("ffmpeg-h264-aac", ["-i", clip, "-c", "copy"]),
                       ("ffmpeg-mp4v", ["-f", "lavfi", "-i", "testsrc", "-t", "0.2", "-c:v", "mpeg4"]),
                       ("ffmpeg-l16", ["-f", "lavfi", "-i", "sine", "-t", "0.2", "-c:a", "pcm_s16be"])]:
        sdp = os.path.join(folder, name + ".sdp")
        outputs = []
        if "-c" in args:  # one RTP output per stream
            outputs = ["-map", "0:v", "-f", "rtp", "rtp://127.0.0.1:%d" % free_port(socket.SOCK_DGRAM),
                       "-map", "0:a", "-f", "rtp", "rtp://127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)]
        else:
            outputs = ["-f", "rtp", "rtp://127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)]
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + args + outputs + ["-sdp_file", sdp],
                       timeout=60, stdout=subprocess.DEVNULL)
        if os.path.exists(sdp):
            with open(sdp, "rb") as f:
                write("sdp", name, f.read())


def main():
    with tempfile.TemporaryDirectory(prefix="tarpon-seeds.") as folder:
        clip = make_media(folder)
        capture_rtsp(folder, clip)
        capture_push(folder, clip)
        capture_rtp(folder, clip)


if __name__ == "__main__":
    main()
