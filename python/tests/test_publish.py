"""Publishing from Python: what ffmpeg decodes, frames from several threads,
viewer callbacks, and what add_frame takes."""
import subprocess
import threading
import time

import numpy as np
import pytest

import tarpon
from conftest import RATE, Feeder, encode_pattern, free_port


def framemd5(args, timeout):
    """The per-frame digests ffmpeg prints (framemd5) for the given input arguments."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *args, "-an", "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=timeout)
    digests = [line.rsplit(",", 1)[1].strip() for line in out.stdout.splitlines()
               if line and not line.startswith("#")]
    return digests, out


def test_python_publisher_watched_by_ffmpeg(tmp_path):
    # Every picture ffmpeg decodes from the stream must be one of the pictures
    # of the fed clip, decoded from the file: nothing garbled, nothing made up.
    units = encode_pattern(2 * RATE)
    clip = tmp_path / "fed.h264"
    clip.write_bytes(b"".join(units))
    expected, _ = framemd5(["-i", str(clip)], 60)
    assert len(expected) == len(units)

    port = free_port()
    with tarpon.Server(port=port) as server:
        video = tarpon.H264(320, 240)
        stream = server.publish("live", tracks=[video])
        with Feeder(video, units):
            time.sleep(0.5)
            got, out = framemd5(["-rtsp_transport", "tcp", "-i", stream.url(), "-frames:v", "40"], 60)
    assert len(got) == 40, out.stderr[-2000:]
    unknown = [d for d in got if d not in set(expected)]
    assert not unknown, f"{len(unknown)} decoded pictures are not pictures of the clip"
    assert "error" not in out.stderr.lower(), out.stderr[-2000:]


def test_frames_from_four_threads_arrive_in_per_thread_order():
    # Four Python threads feed one audio track at once; a viewer sees each
    # thread's frames in the order that thread sent them.
    port = free_port()
    per_thread = 150
    with tarpon.Server(port=port) as server:
        audio = tarpon.AAC(48000, 2, max_queued=1024)
        stream = server.publish("four", tracks=[audio])
        with tarpon.Client(stream.url(), transport="tcp", timeout=5, queue=4096) as client:
            frames = iter(client)
            # A viewer of an audio-only stream starts at the newest frame:
            # feed markers until one arrives, so the viewer is surely reading.
            audio.add_frame(bytes([0x21, 0xFF]) + bytes(204))
            next(frames)
            start = threading.Barrier(4)

            def feed(thread):
                start.wait()
                for seq in range(per_thread):
                    audio.add_frame(bytes([0x21, thread]) + seq.to_bytes(4, "big") + bytes(200))
                    if seq % 10 == 9:
                        time.sleep(0.002)

            threads = [threading.Thread(target=feed, args=(t,)) for t in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            seen = {t: [] for t in range(4)}
            deadline = time.monotonic() + 10
            for _, data, _, _ in frames:
                frame = bytes(data)
                assert len(frame) == 206
                if frame[1] == 0xFF:
                    continue
                seen[frame[1]].append(int.from_bytes(frame[2:6], "big"))
                if sum(map(len, seen.values())) >= 4 * per_thread or time.monotonic() > deadline:
                    break
            assert client.dropped == 0
    for thread, seqs in seen.items():
        assert seqs == list(range(per_thread)), f"thread {thread}: frames lost or out of order"


def test_viewer_callbacks_run_on_the_dispatch_thread():
    port = free_port()
    events = []
    done = threading.Event()
    with tarpon.Server(port=port, users={"alice": "secret"}) as server:
        def on_join(stream, user, address):
            events.append(("join", stream, user, address, threading.current_thread().name))

        def on_leave(stream, user, address):
            events.append(("leave", stream, user, address, threading.current_thread().name))
            done.set()

        server.on_join, server.on_leave = on_join, on_leave
        video = tarpon.H264(320, 240)
        server.publish("cam", tracks=[video])
        with Feeder(video, encode_pattern(RATE)):
            url = f"rtsp://alice:secret@127.0.0.1:{port}/cam"
            with tarpon.Client(url, transport="tcp", timeout=5) as client:
                for n, _ in enumerate(client):
                    if n >= 10:
                        break
            done.wait(10)
    assert [e[:4] for e in events] == [("join", "cam", "alice", "127.0.0.1"), ("leave", "cam", "alice", "127.0.0.1")]
    assert {e[4] for e in events} == {"tarpon-events"}


@pytest.mark.parametrize("make", [
    bytes, bytearray, memoryview,
    lambda b: np.frombuffer(b, np.uint8).copy(),
    lambda b: np.frombuffer(b, np.uint8).reshape(2, -1).copy(),  # two-dimensional, contiguous
], ids=["bytes", "bytearray", "memoryview", "numpy", "numpy-2d"])
def test_add_frame_takes_buffer_protocol_objects(make):
    port = free_port()
    with tarpon.Server(port=port) as server:
        audio = tarpon.AAC(44100, 1)
        server.publish("a", tracks=[audio])
        audio.add_frame(make(bytes(range(64))))
        assert audio.source_info["frames_queued"] == 1
        assert audio.source_info["bytes_queued"] == 64


def test_add_frame_refusals():
    port = free_port()
    with tarpon.Server(port=port) as server:
        audio = tarpon.AAC(44100, 1)
        with pytest.raises(tarpon.Error, match="not published"):
            audio.add_frame(b"x")
        server.publish("a", tracks=[audio])
        with pytest.raises(TypeError):
            audio.add_frame("text is not a buffer")
        with pytest.raises((BufferError, ValueError)):  # numpy says ValueError
            audio.add_frame(np.zeros((8, 8), np.uint8)[:, ::2])  # not contiguous
        with pytest.raises(tarpon.Error, match="already published"):
            server.publish("b", tracks=[audio])
        with pytest.raises(ValueError):
            tarpon.AAC(44000, 2)
    with pytest.raises(tarpon.Error, match="closed"):
        audio.add_frame(b"late")


def test_aac_config_sets_the_described_config():
    # AudioSpecificConfig 0x1190: AAC LC, 48000 Hz, 2 channels.
    port = free_port()
    with tarpon.Server(port=port) as server:
        audio = tarpon.AAC(48000, 2, config=bytes([0x11, 0x90]))
        stream = server.publish("a", tracks=[audio])
        with tarpon.Client(stream.url(), timeout=5) as client:
            (track,) = client.tracks
            assert (track.codec, track.clock_rate) == ("MPEG4-GENERIC", 48000)
            assert track.fmtp["config"].lower() == "1190"
