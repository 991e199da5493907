#!/usr/bin/env python3
"""Captures the fuzz targets' seed corpora from real traffic on loopback.

RTSP: the requests that ffprobe/ffmpeg (UDP, TCP, HTTP tunnel), GStreamer's
rtspsrc, LIVE555's openRTSP and tarpon-play send to tarpon-serve, and those
of ffmpeg and GStreamer's rtspclientsink pushing a stream to it (UDP and
TCP), recorded by a relay between them.  SDP: the descriptions tarpon-serve answers and those
ffmpeg writes for its RTP output.  RTP: the packets that ffmpeg and
GStreamer's payloaders send for H.264 (with STAP-A), AAC, MPEG-4 video and L16;
RTP of H.265: what GStreamer's RTSP server and LIVE555's testOnDemandRTSPServer
send (single units and FU packets, read interleaved in their RTSP connection),
and GStreamer's payloader with aggregation packets.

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


def interleaved_rtp(port, path, limit=40, seconds=6):
    """The RTP payloads (with marker bit) a server sends for the first track of
    rtsp://127.0.0.1:port/path, read interleaved in the RTSP connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    base = "rtsp://127.0.0.1:%d/%s" % (port, path)
    data = b""

    def answer(text):
        nonlocal data
        s.sendall(text.encode())
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                raise RuntimeError("the server closed the connection")
            data += more
        head, data = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(data) < length:
            data += s.recv(65536)
        body, data = data[:length], data[length:]
        return head.decode(errors="replace"), body.decode(errors="replace")

    _, sdp = answer("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % base)
    lines = sdp.splitlines()
    first = next(i for i, l in enumerate(lines) if l.startswith("m="))
    control = next(l[10:].strip() for l in lines[first:] if l.startswith("a=control:"))
    track = control if control.startswith("rtsp://") else base + "/" + control
    head, _ = answer("SETUP %s RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                     % track)
    if " 200 " not in head.split("\r\n")[0]:
        raise RuntimeError("SETUP of %s: %s" % (track, head.splitlines()[0]))
    session = [l.split(":", 1)[1].split(";")[0].strip() for l in head.split("\r\n")
               if l.lower().startswith("session:")][0]
    s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (base, session)).encode())
    packets = []
    deadline = time.time() + seconds
    s.settimeout(0.5)
    while time.time() < deadline and len(packets) < limit:
        while len(data) >= 4 and data[:1] == b"$":
            length = struct.unpack(">H", data[2:4])[0]
            if len(data) < 4 + length:
                break
            channel, frame, data = data[1], data[4:4 + length], data[4 + length:]
            if channel == 0 and len(frame) > 12:
                packets.append((bool(frame[1] & 0x80), frame[12 + 4 * (frame[0] & 0x0F):]))
        if data and data[:1] != b"$":
            end = data.find(b"\r\n\r\n")  # the PLAY answer
            if end < 0:
                pass
            else:
                data = data[end + 4:]
                continue
        try:
            more = s.recv(65536)
        except socket.timeout:
            continue
        if not more:
            break
        data += more
    s.close()
    return packets[:limit]


def capture_h265_rtp(folder):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                    "-frames:v", "50", "-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                    "log-level=error:bframes=0:repeat-headers=1:keyint=25", "-f", "hevc",
                    os.path.join(folder, "test.265")], check=True, timeout=60)
    # GStreamer's RTSP server (x265enc, rtph265pay).
    gst = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "tests", "client", "peers", "gst_rtsp_server.py"),
                            "--video", "h265", "--frames", "50"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
    try:
        port = int(gst.stdout.readline().split()[1])
        write("rtp-h265", "gstreamer-h265", rtp_seed(0, interleaved_rtp(port, "test")))
    finally:
        gst.kill()
        gst.wait()
    # LIVE555's testOnDemandRTSPServer serving test.265, moved to a free port by the tests' shim.
    shim = os.path.join(BUILD, "tests", "support", "libtarpon_test_portshim.so")
    ports = os.path.join(folder, "ports")
    env = dict(os.environ, LD_PRELOAD=shim, TARPON_PORT_SHIM_FILE=ports)
    live = subprocess.Popen([os.path.join(TOP, ".deps", "live555", "bin", "testOnDemandRTSPServer")], cwd=folder,
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = None
        deadline = time.time() + 10
        while port is None and time.time() < deadline:
            if os.path.exists(ports):
                with open(ports) as f:
                    port = next((int(l.split()[1]) for l in f if l.startswith("8554 ")), None)
            time.sleep(0.1)
        if port is None:
            print("capture_seeds: testOnDemandRTSPServer did not start", file=sys.stderr)
        else:
            write("rtp-h265", "live555-h265", rtp_seed(0, interleaved_rtp(port, "h265ESVideoTest")))
    finally:
        live.kill()
        live.wait()
    # GStreamer's payloader with aggregation packets.
    port = free_port(socket.SOCK_DGRAM) & ~1
    packets = receive_rtp(["gst-launch-1.0", "-q", "filesrc", "location=" + os.path.join(folder, "test.265"), "!",
                           "h265parse", "config-interval=-1", "!", "rtph265pay", "aggregate-mode=zero-latency", "!",
                           "udpsink", "host=127.0.0.1", "port=%d" % port], port)
    if packets:
        write("rtp-h265", "gstreamer-h265-ap", rtp_seed(0, packets))


def main():
    with tempfile.TemporaryDirectory(prefix="tarpon-seeds.") as folder:
        clip = make_media(folder)
        capture_rtsp(folder, clip)
        capture_push(folder, clip)
        capture_rtp(folder, clip)
        capture_h265_rtp(folder)


if __name__ == "__main__":
    main()
