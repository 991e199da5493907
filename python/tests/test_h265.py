"""H.265 in Python: a tarpon.H265 track that ffmpeg decodes and the
Python client receives with its fmtp, and the Python client receiving
H.265 from GStreamer's RTSP server and LIVE555's testOnDemandRTSPServer,
written with the sprop sets first to a file that decodes to every picture
received."""
import base64
import fractions
import os
import subprocess
import time

import av
import pytest

import tarpon
import conftest
from conftest import BUILD_DIR, HEIGHT, RATE, SOURCE_DIR, WIDTH, Feeder, free_port, nal_units, process

LIVE555_BIN = os.path.join(SOURCE_DIR, ".deps", "live555", "bin")
PORT_SHIM = os.path.join(BUILD_DIR, "tests", "support", "libtarpon_test_portshim.so")


def encode_h265(count, gop=RATE):
    """count test pattern frames as H.265 Annex B access units (libx265, no B frames, sets before each IDR)."""
    enc = av.CodecContext.create("libx265", "w")
    enc.width, enc.height, enc.pix_fmt = WIDTH, HEIGHT, "yuv420p"
    enc.time_base = fractions.Fraction(1, RATE)
    enc.framerate = fractions.Fraction(RATE, 1)
    enc.options = {"preset": "ultrafast",
                   "x265-params": f"log-level=error:bframes=0:repeat-headers=1:keyint={gop}:min-keyint={gop}:"
                                  "scenecut=0:pools=1"}
    units = []
    for i in range(count):
        frame = av.VideoFrame.from_ndarray(conftest.test_pattern(i), format="rgb24").reformat(format="yuv420p")
        frame.pts = i
        units += [bytes(p) for p in enc.encode(frame)]
    units += [bytes(p) for p in enc.encode(None)]
    return units


def h265_type(unit):
    return (unit[0] >> 1) & 0x3F


def starts_picture(unit):
    """A slice segment that is the first of its picture."""
    t = h265_type(unit)
    return (t <= 9 or 16 <= t <= 21) and len(unit) > 2 and unit[2] & 0x80


def decoded_pictures(path):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-fps_mode", "passthrough",
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=60)
    return len([l for l in out.stdout.splitlines() if l and not l.startswith("#")]), out.stderr


def receive_to_file(url, transport, path, seconds=15):
    """Receives url's H.265 track into an Annex B file (sprop sets first); returns (pictures, track)."""
    pictures = 0
    with tarpon.Client(url, transport=transport, timeout=5) as client:
        (track,) = client.tracks
        assert track.codec == "H265"
        with open(path, "wb") as out:
            for name in ("sprop-vps", "sprop-sps", "sprop-pps"):
                for text in filter(None, track.fmtp.get(name, "").split(",")):
                    out.write(b"\0\0\0\1" + base64.b64decode(text))
            deadline = time.monotonic() + seconds
            for _, data, _, _ in client:
                unit = bytes(data)
                out.write(b"\0\0\0\1" + unit)
                if starts_picture(unit):
                    pictures += 1
                if time.monotonic() > deadline:
                    break
    return pictures, track


def test_h265_track_is_decoded_by_ffmpeg_and_received_with_its_fmtp(tmp_path):
    units = encode_h265(2 * RATE)
    port = free_port()
    with tarpon.Server(port=port) as server:
        video = tarpon.H265(WIDTH, HEIGHT)
        assert repr(video) == "tarpon.H265(320, 240)"
        stream = server.publish("live", tracks=[video])
        with Feeder(video, units):
            time.sleep(0.5)
            out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", stream.url(),
                                  "-frames:v", "40", "-f", "framemd5", "-"], capture_output=True, text=True,
                                 timeout=60)
            assert len([l for l in out.stdout.splitlines() if l and not l.startswith("#")]) == 40, out.stderr
            assert out.stderr == ""
            with tarpon.Client(stream.url(), transport="tcp", timeout=5) as client:
                (track,) = client.tracks
                assert (track.medium, track.codec, track.clock_rate) == ("video", "H265", 90000)
                assert {"profile-id", "sprop-vps", "sprop-sps", "sprop-pps"} <= set(track.fmtp)
                assert track.fmtp["profile-id"] == "1"
                sps = base64.b64decode(track.fmtp["sprop-sps"])
                assert h265_type(sps) == 33
                first = next(iter(client))
                # A new viewer starts at the parameter sets of the newest IRAP picture.
                assert h265_type(bytes(first[1])) == 32


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_receiver_of_gstreamer_h265(tmp_path, transport):
    script = os.path.join(SOURCE_DIR, "tests", "client", "peers", "gst_rtsp_server.py")
    with process(["/usr/bin/python3", script, "--video", "h265", "--frames", "50"], ready="PORT ") as (proc, line):
        url = f"rtsp://127.0.0.1:{int(line.split()[1])}/test"
        pictures, _ = receive_to_file(url, transport, tmp_path / "got.h265", seconds=6)
    decoded, errors = decoded_pictures(tmp_path / "got.h265")
    # The server does not always send its last picture's packet before its
    # BYE (to ffmpeg, openRTSP and this client it does not): 49 or 50.
    assert pictures >= 49
    assert decoded == pictures, errors
    assert errors == ""


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_receiver_of_live555_test_server_h265(tmp_path, transport):
    server = os.path.join(LIVE555_BIN, "testOnDemandRTSPServer")
    if not os.path.exists(server) or not os.path.exists(PORT_SHIM):
        pytest.skip("LIVE555's testOnDemandRTSPServer or the test port shim is missing")
    source = b"".join(encode_h265(50))
    (tmp_path / "test.265").write_bytes(source)
    source_pictures = len([u for u in nal_units(source) if starts_picture(u)])
    ports = tmp_path / "ports"
    env = dict(os.environ, LD_PRELOAD=PORT_SHIM, TARPON_PORT_SHIM_FILE=str(ports))
    with process([server], cwd=str(tmp_path), env=env):
        deadline = time.monotonic() + 20
        port = None
        while port is None and time.monotonic() < deadline:
            if ports.exists():
                for row in ports.read_text().split("\n"):
                    if row.startswith("8554 "):
                        port = int(row.split()[1])
            time.sleep(0.1)
        assert port is not None, "testOnDemandRTSPServer did not start"
        pictures, _ = receive_to_file(f"rtsp://127.0.0.1:{port}/h265ESVideoTest", transport,
                                      tmp_path / "got.h265", seconds=6)
    decoded, errors = decoded_pictures(tmp_path / "got.h265")
    # LIVE555's file framer keeps the file's last NAL unit back.
    assert pictures == source_pictures - 1
    assert decoded == pictures, errors
    assert errors == ""
