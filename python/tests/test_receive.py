"""Receiving in Python: from tarpon-serve and GStreamer's RTSP server over
UDP, TCP and HTTP, a relay, and the errors a failed request raises."""
import socket
import subprocess
import threading
import time

import pytest

import tarpon
from conftest import RATE, Feeder, encode_pattern, free_port, nal_type


def receive(client, video_frames, seconds=15, synchronised=False):
    """Frames per codec until video_frames video frames came (and, with
    synchronised, until a video frame is), bounded in time."""
    got = {}
    deadline = time.monotonic() + seconds
    for track, data, pts, in_sync in client:
        got.setdefault(track.codec, []).append((bytes(data), pts, in_sync))
        video = got.get("H264", [])
        if len(video) >= video_frames and (not synchronised or video[-1][2]):
            break
        if time.monotonic() > deadline:
            break
    return got


def check_h264(frames):
    types = [nal_type(f[0]) for f in frames]
    assert 7 in types and 8 in types and 5 in types, f"no SPS, PPS and IDR among NAL types {sorted(set(types))}"
    times = [f[1] for f in frames]
    # A sender report re-anchors the clock; a sender busy when it took the
    # report's time (GStreamer's server on a loaded machine) moves the times
    # by that error, so they may step back, a little, at a report.
    back = [b - a for a, b in zip(times, times[1:]) if b < a]
    assert all(step > -0.05 for step in back), f"video presentation times go back by {min(back):.6f} s"
    assert len(back) <= 2 + len(times) // 100, f"video presentation times go back {len(back)} times"
    assert times[-1] - times[0] > 0.5


@pytest.mark.parametrize("transport", ["udp", "tcp", "http"])
def test_receiver_of_tarpon_serve(tarpon_serve, transport):
    port, http_port = tarpon_serve
    url = f"rtsp://127.0.0.1:{port}/live"
    with tarpon.Client(url, transport=transport, timeout=5, http_port=http_port) as client:
        video, audio = client.tracks
        assert (video.medium, video.codec, video.clock_rate) == ("video", "H264", 90000)
        assert video.fmtp["packetization-mode"] == "1" and "sprop-parameter-sets" in video.fmtp
        assert (audio.medium, audio.codec, audio.clock_rate, audio.channels) == ("audio", "MPEG4-GENERIC", 48000, 1)
        assert audio.fmtp["mode"].lower() == "aac-hbr" and audio.fmtp["config"]
        got = receive(client, 60)
    check_h264(got["H264"])
    assert len(got["MPEG4-GENERIC"]) > 20


@pytest.mark.parametrize("transport", ["udp", "tcp", "http"])
def test_receiver_of_gstreamer(gst_server, transport):
    url = f"rtsp://127.0.0.1:{gst_server}/test"
    with tarpon.Client(url, transport=transport, timeout=5) as client:
        codecs = [(t.codec, t.clock_rate) for t in client.tracks]
        assert codecs == [("H264", 90000), ("MPEG4-GENERIC", 44100)]
        got = receive(client, 50, synchronised=True)
    check_h264(got["H264"])
    assert len(got["MPEG4-GENERIC"]) > 20
    # GStreamer sends sender reports (every few seconds): the times become the server's own.
    assert got["H264"][-1][2], "the video track never became synchronised"


def test_relay_in_python(tarpon_serve, tmp_path):
    # Frames from tarpon-serve, published again by a Python server, decoded by ffmpeg.
    port, _ = tarpon_serve
    relay_port = free_port()
    with tarpon.Server(port=relay_port) as server, \
            tarpon.Client(f"rtsp://127.0.0.1:{port}/live", transport="tcp", timeout=5) as client:
        video = tarpon.H264(client.tracks[0].width or 320, client.tracks[0].height or 240)
        stream = server.publish("relay", tracks=[video])
        stop = threading.Event()

        def relay():
            # NAL units of one picture share their time: each picture goes on
            # as one Annex B access unit, timed as it came.
            unit, unit_pts = [], None
            for track, data, pts, _ in client:
                if stop.is_set():
                    return
                if track.index != 0:
                    continue
                if unit and pts != unit_pts:
                    video.add_frame(b"".join(unit), pts=unit_pts)
                    unit = []
                unit.append(b"\0\0\0\1" + bytes(data))
                unit_pts = pts

        thread = threading.Thread(target=relay, daemon=True)
        thread.start()
        try:
            out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                  "-i", stream.url(), "-frames:v", "30", "-f", "framemd5", "-"],
                                 capture_output=True, text=True, timeout=60)
        finally:
            stop.set()
    decoded = [line for line in out.stdout.splitlines() if line and not line.startswith("#")]
    assert len(decoded) == 30, out.stderr[-2000:]
    assert "error" not in out.stderr.lower(), out.stderr[-2000:]


def silent_listener():
    """A TCP socket that accepts connections and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s


def test_errors_carry_their_status():
    port = free_port()
    with tarpon.Server(port=port, users={"alice": "secret"}) as secured:
        video = tarpon.H264(320, 240)
        secured.publish("live", tracks=[video])
        cases = [
            (f"rtsp://alice:secret@127.0.0.1:{port}/nothing", tarpon.RtspError, 404),
            (f"rtsp://127.0.0.1:{port}/live", tarpon.RtspError, 401),
            (f"rtsp://alice:wrong@127.0.0.1:{port}/live", tarpon.RtspError, 401),
            (f"rtsp://127.0.0.1:{free_port()}/live", tarpon.ConnectionRefusedError, None),
        ]
        for url, kind, status in cases:
            with tarpon.Client(url, transport="tcp", timeout=5) as client:
                with pytest.raises(kind) as caught:
                    client.describe()
            assert caught.value.status == status, (url, caught.value)
            if status is None:
                assert isinstance(caught.value, ConnectionRefusedError)
            if status is not None:
                assert str(status) in str(caught.value)
        # Nor does iterating a stream that cannot be described yield anything.
        with tarpon.Client(f"rtsp://127.0.0.1:{port}/live", timeout=5) as client:
            with pytest.raises(tarpon.RtspError):
                next(iter(client))

    with silent_listener() as s:
        url = f"rtsp://127.0.0.1:{s.getsockname()[1]}/live"
        with tarpon.Client(url, timeout=1) as client:
            started = time.monotonic()
            with pytest.raises(tarpon.TimeoutError) as caught:
                client.describe()
            took = time.monotonic() - started
    assert caught.value.status is None
    assert isinstance(caught.value, TimeoutError)
    assert 0.8 < took < 5


def test_iteration_ends_with_the_stream():
    # The server goes away: the tracks end (connection closed) and the loop ends.
    port = free_port()
    server = tarpon.Server(port=port)
    video = tarpon.H264(320, 240)
    stream = server.publish("live", tracks=[video])
    with Feeder(video, encode_pattern(RATE)):
        with tarpon.Client(stream.url(), transport="tcp", timeout=5) as client:
            count = 0
            started = time.monotonic()
            for _ in client:
                count += 1
                if count == 20:
                    server.close()
                assert time.monotonic() - started < 20
            assert count >= 20
            assert client.end_reason in (tarpon.TRACK_END_BYE, tarpon.TRACK_END_CONNECTION)
