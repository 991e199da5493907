#!/usr/bin/python3
"""A viewer joining a live stream late: tarpon-serve beside GStreamer's RTSP
server, in one run.

Both servers publish the same live source (GStreamer's test patterns,
320x240 at 25 fps, H.264 with a keyframe every 2 s and the parameter sets
before each, AAC 48 kHz): tarpon-serve reads it as MPEG-TS from a
gst-launch-1.0 pipe, GStreamer's server encodes it itself in a shared media
that a first viewer starts at once.  JOIN seconds later (default 5.3) each
peer joins, over UDP and TCP, and these rows are printed per server:

  first picture s   from starting the player to its first decoded picture,
                    the RTSP requests on loopback included (ffmpeg: to its
                    exit after one picture, without stream analysis,
                    -analyzeduration 1 -probesize 32, one decoding thread,
                    in a join of its own;
                    GStreamer rtspsrc with latency=0: its first buffer out
                    of avdec_h264; our own reader: PLAY request to the first
                    video packet, which with Tarpon begins SPS, PPS, IDR)
  decoder errors    decoder complaint lines in the first 4 s (ffmpeg's h264
                    errors; gst-libav's warnings)
  lost packets      RTP packets the player reports missing (ffmpeg over
                    UDP; openRTSP's QOS count)
  age s             our own interleaved reader: arrival of the first video
                    packet minus its presentation time by the sender report
                    (how far behind live the first picture is)
  A/V offset ms     our own reader: first audio minus first video
                    presentation time, by the servers' sender reports

With --codec h265 the video is H.265 instead (x265enc, rtph265pay,
rtph265depay ! avdec_h265; ffmpeg's hevc errors), at the same bit rate.

Usage: late_join.py TARPON_SERVE [--join SECONDS] [--runs N] [--codec h264|h265]
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT, FPS, KEYINT = 320, 240, 25, 50
VIDEO_SRC = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=%d,height=%d,framerate=%d/1" % (
    WIDTH, HEIGHT, FPS)
# Per codec: the encoder (800 kbit/s, a keyframe every KEYINT pictures, the
# parameter sets before each), GStreamer's payloader and depayloader and
# decoder, and the name ffmpeg's decoder writes its errors under.
CODECS = {
    "h264": {"enc": "x264enc tune=zerolatency key-int-max=%d bitrate=800 ! h264parse config-interval=-1" % KEYINT,
             "pay": "rtph264pay", "depay": "rtph264depay", "dec": "avdec_h264", "ffmpeg": "[h264 @"},
    "h265": {"enc": "x265enc tune=zerolatency key-int-max=%d bitrate=800 ! h265parse config-interval=-1" % KEYINT,
             "pay": "rtph265pay", "depay": "rtph265depay", "dec": "avdec_h265", "ffmpeg": "[hevc @"},
}
CODEC = CODECS["h264"]
AUDIO_ENC = "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! avenc_aac ! aacparse"

GST_SERVER = r'''
import sys, gi
gi.require_version("Gst", "1.0"); gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer
Gst.init(None)
server = GstRtspServer.RTSPServer(); server.set_address("127.0.0.1"); server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( %s ! %s name=pay0 pt=96 config-interval=-1 %s ! rtpmp4gpay name=pay1 pt=97 )")
factory.set_shared(True)
server.get_mount_points().add_factory("/live", factory)
if server.attach(None) == 0:
    sys.exit("cannot listen")
print("ready", flush=True)
GLib.MainLoop().run()
'''


def video_enc():
    return VIDEO_SRC + " ! " + CODEC["enc"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_lines_timed(proc, seconds):
    """(time since start, line) of the process's stderr for `seconds`."""
    start = time.monotonic()
    lines, buffer = [], b""
    fd = proc.stderr.fileno()
    while time.monotonic() - start < seconds:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        now = time.monotonic() - start
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            lines.append((now, line.decode("utf-8", "replace")))
    return lines


def ffmpeg_first(url, transport):
    """Seconds from starting ffmpeg to its exit after one decoded picture
    (no stream analysis), or None."""
    # One decoding thread: with frame threads ffmpeg's decoder gives its
    # first picture only once as many frames as it has threads are in.
    args = ["ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-analyzeduration", "1", "-probesize", "32",
            "-threads", "1", "-rtsp_transport", transport, "-i", url, "-map", "0:v", "-frames:v", "1", "-f", "null",
            "-"]
    start = time.monotonic()
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=20)
    except subprocess.TimeoutExpired:
        return None
    return time.monotonic() - start if done.returncode == 0 else None


def ffmpeg_view(url, transport, seconds=4.0):
    args = ["ffmpeg", "-nostdin", "-loglevel", "level+warning", "-rtsp_transport", transport, "-i", url,
            "-map", "0:v", "-f", "null", "-"]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = read_lines_timed(proc, seconds)
    stop(proc)
    errors, lost = 0, 0
    for _, line in lines:
        if "[error]" in line and (CODEC["ffmpeg"] in line or "PPS" in line or "no frame" in line):
            errors += 1
        m = re.search(r"missed (\d+) packets", line)
        if m:
            lost += int(m.group(1))
    return {"errors": errors, "lost": lost if transport == "udp" else None}


def gst_view(url, transport, seconds=4.0):
    env = dict(os.environ, GST_DEBUG="libav:2")
    args = ["gst-launch-1.0", "-v", "rtspsrc", "location=" + url, "protocols=" + transport, "latency=0", "!",
            CODEC["depay"], "!", CODEC["dec"], "!", "fakesink", "silent=false", "sync=false"]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    proc.stderr = proc.stdout
    lines = read_lines_timed(proc, seconds)
    stop(proc)
    frames, errors = [], 0
    for t, line in lines:
        m = re.search(r"fakesink0.*last-message = chain.*pts: (\d+):(\d+):([0-9.]+)", line)
        if m:
            frames.append((t, int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))))
        if "libav" in line and ("WARN" in line or "ERROR" in line):
            errors += 1
    if errors:
        print("late_join.py: rtspsrc %s: %s" % (transport, [l for _, l in lines if "libav" in l][:3]), file=sys.stderr)
    first = frames[0][0] if frames else None
    return {"first": first, "errors": errors}


def openrtsp_view(openrtsp, url, transport, seconds=4):
    args = [openrtsp, "-Q", "-V", "-v", "-d", str(seconds)] + (["-t"] if transport == "tcp" else []) + [url]
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run(args, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=seconds + 20)
    lost = 0
    for m in re.finditer(rb"num_packets_lost\s+(-?\d+)", out.stderr):
        lost += max(int(m.group(1)), 0)
    return lost


def rtsp_av_offset(port, path="live", seconds=4.0):
    """First audio minus first video presentation time (ms), by sender reports."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    base = "rtsp://127.0.0.1:%d/%s" % (port, path)
    data = b""
    cseq = [0]

    def request(text):
        nonlocal data
        cseq[0] += 1
        s.sendall((text % cseq[0]).encode())
        while True:
            # skip interleaved frames ahead of the answer
            while data.startswith(b"$") and len(data) >= 4:
                n = struct.unpack(">H", data[2:4])[0]
                if len(data) < 4 + n:
                    break
                data = data[4 + n:]
            end = data.find(b"\r\n\r\n")
            if data.startswith(b"RTSP/") and end >= 0:
                head = data[:end].decode()
                length = int(re.search(r"Content-Length:\s*(\d+)", head, re.I).group(1)) if "Content-Length" in head else 0
                if len(data) >= end + 4 + length:
                    body = data[end + 4:end + 4 + length].decode()
                    data = data[end + 4 + length:]
                    return head, body
            data += s.recv(65536)

    _, sdp = request("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n\r\n")
    tracks = []
    for media in sdp.split("\nm=")[1:]:
        kind = media.split()[0]
        control = re.search(r"a=control:(\S+)", media).group(1)
        clock = int(re.search(r"a=rtpmap:\d+ [^/]+/(\d+)", media).group(1))
        tracks.append((kind, control if control.startswith("rtsp:") else base + "/" + control, clock))
    session = ""
    for i, (_, url, _) in enumerate(tracks):
        head, _ = request("SETUP " + url + " RTSP/1.0\r\nCSeq: %%d\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n%s\r\n"
                          % (2 * i, 2 * i + 1, ("Session: " + session + "\r\n") if session else ""))
        session = re.search(r"Session:\s*([^;\r\n]+)", head).group(1)
    played = time.time()
    request("PLAY " + base + " RTSP/1.0\r\nCSeq: %d\r\nSession: " + session + "\r\nRange: npt=0.000-\r\n\r\n")
    first_rtp, first_sr, arrival = {}, {}, {}
    deadline = time.monotonic() + seconds
    s.settimeout(0.2)
    while time.monotonic() < deadline and (len(first_sr) < len(tracks) or len(first_rtp) < len(tracks)):
        while data.startswith(b"$") and len(data) >= 4:
            ch = data[1]
            n = struct.unpack(">H", data[2:4])[0]
            if len(data) < 4 + n:
                break
            pkt = data[4:4 + n]
            data = data[4 + n:]
            if ch % 2 == 0 and ch not in first_rtp and len(pkt) > 12:
                first_rtp[ch] = struct.unpack(">I", pkt[4:8])[0]
                arrival[ch] = time.time()
            if ch % 2 == 1 and ch - 1 not in first_sr and len(pkt) >= 20 and pkt[1] == 200:
                msw, lsw, rtp = struct.unpack(">III", pkt[8:20])
                first_sr[ch - 1] = (msw - 2208988800 + lsw / 2 ** 32, rtp)  # NTP era to Unix time
        if data and not data.startswith(b"$"):
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                data = data[end + 4:]
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        except socket.timeout:
            pass
    s.close()
    times = {}
    for i, (kind, _, clock) in enumerate(tracks):
        ch = 2 * i
        if ch in first_rtp and ch in first_sr:
            ntp, rtp = first_sr[ch]
            delta = ((first_rtp[ch] - rtp + 2 ** 31) % 2 ** 32) - 2 ** 31
            times[kind] = ntp + delta / clock
    result = {}
    if "audio" in times and "video" in times:
        result["av"] = (times["audio"] - times["video"]) * 1000
    for i, (kind, _, _) in enumerate(tracks):
        if kind == "video" and kind in times:
            result["age"] = arrival[2 * i] - times[kind]
            result["first"] = arrival[2 * i] - played
    return result


def fmt(value, digits=2):
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return "%.*f" % (digits, value)
    return str(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tarpon_serve", metavar="TARPON_SERVE", help="the tarpon-serve program to measure")
    parser.add_argument("--join", type=float, default=5.3, metavar="SECONDS",
                        help="how long after the start the players join (default 5.3)")
    parser.add_argument("--runs", type=int, default=1, metavar="N",
                        help="how many times each player joins each server (default 1)")
    parser.add_argument("--openrtsp", default=None, help="LIVE555's openRTSP, for its packet loss count")
    parser.add_argument("--codec", choices=sorted(CODECS), default="h264", help="the video codec (default h264)")
    opts = parser.parse_args()
    global CODEC
    CODEC = CODECS[opts.codec]
    if opts.openrtsp:
        opts.openrtsp = os.path.abspath(opts.openrtsp)

    tport, gport = free_port(), free_port()
    # tarpon-serve reads the live source as MPEG-TS on its standard input.
    feed = subprocess.Popen(["sh", "-c", "exec gst-launch-1.0 -q %s ! queue ! mpegtsmux name=m ! fdsink fd=1 "
                             "%s ! queue ! m." % (video_enc(), AUDIO_ENC)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    tarpon = subprocess.Popen([opts.tarpon_serve, "--port", str(tport), "-"], stdin=feed.stdout,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    feed.stdout.close()
    gst = subprocess.Popen(["/usr/bin/python3", "-c", GST_SERVER % (video_enc(), CODEC["pay"], AUDIO_ENC), str(gport)],
                           stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    keepers = []
    try:
        if not tarpon.stdout.readline() or not gst.stdout.readline():
            sys.exit("late_join.py: a server did not start")
        started = time.monotonic()
        # Each stream runs from now on: a first viewer keeps GStreamer's shared
        # media playing, and one watches tarpon-serve alike.
        for port in (tport, gport):
            keepers.append(subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i",
                                             "rtsp://127.0.0.1:%d/live" % port, "-f", "null", "-"],
                                            stdin=subprocess.DEVNULL))
        servers = [("Tarpon", tport), ("GStreamer", gport)]
        peers = [("ffmpeg", "udp"), ("ffmpeg", "tcp"), ("rtspsrc", "udp"), ("rtspsrc", "tcp")]
        rows = {}
        # Every join comes JOIN s plus a whole number of key-frame intervals
        # (6 s) after the start, so each finds the same point of the GOP.
        slot = [0]

        def join_slot():
            delay = started + opts.join + 6.0 * slot[0] - time.monotonic()
            slot[0] += 1
            if delay > 0:
                time.sleep(delay)

        for _ in range(opts.runs):
            for name, port in servers:
                url = "rtsp://127.0.0.1:%d/live" % port
                for peer, transport in peers:
                    join_slot()
                    if peer == "ffmpeg":
                        first = ffmpeg_first(url, transport)
                        join_slot()
                        result = ffmpeg_view(url, transport)
                        result["first"] = first
                    else:
                        result = gst_view(url, transport)
                    rows.setdefault((name, peer, transport), []).append(result)
                if opts.openrtsp:
                    join_slot()
                    rows.setdefault((name, "openRTSP", "udp"), []).append(
                        {"lost": openrtsp_view(opts.openrtsp, url, "udp")})
                join_slot()
                rows.setdefault((name, "own reader", "tcp"), []).append(rtsp_av_offset(port))
        print("late join %.1f s after the stream started, %s; %d run(s); figures per run, separated by /" %
              (opts.join, opts.codec.upper().replace("H", "H."), opts.runs))
        print("%-10s %-18s %-16s %-10s %-10s %-10s %-10s" % ("server", "peer", "first picture s", "dec errors",
                                                             "age s", "lost pkts", "A/V ms"))
        for (name, peer, transport), results in sorted(rows.items(), key=lambda kv: (kv[0][1], kv[0][2], kv[0][0])):
            col = lambda k, d=2: "/".join(fmt(r.get(k), d) for r in results)
            print("%-10s %-18s %-16s %-10s %-10s %-10s %-10s" % (name, peer + " " + transport, col("first"),
                                                                 col("errors"), col("age"), col("lost"),
                                                                 col("av", 1)))
    finally:
        for p in keepers:
            stop(p)
        for p in (tarpon, gst, feed):
            stop(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
