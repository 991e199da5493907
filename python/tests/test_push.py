"""Pushed streams in Python: ffmpeg pushes H.264 and AAC to a Server with
accept_push; on_announce gets the push, whose tracks iterate like a
Client's, and a Client plays the republished stream meanwhile."""
import subprocess
import threading
import time

import pytest

import tarpon
from conftest import free_port


def make_clip(tmp_path, seconds=3):
    clip = str(tmp_path / "push.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v",
                    "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", clip],
                   check=True, timeout=60)
    return clip


def test_push_frames_reach_on_announce_and_viewers(tmp_path):
    clip = make_clip(tmp_path)
    port = free_port()
    pushes, frames, done = [], {}, threading.Event()

    def on_announce(push):
        pushes.append(push)
        for track, data, pts, _ in push:
            frames.setdefault(track.codec, []).append((len(data), pts))
        done.set()

    with tarpon.Server(port=port, accept_push=True, on_announce=on_announce) as server:
        pusher = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                                   "-rtsp_transport", "tcp", server.url("cam1")])
        try:
            deadline = time.monotonic() + 10
            while not pushes and time.monotonic() < deadline:
                time.sleep(0.05)
            assert pushes, "no push was announced"
            time.sleep(0.5)
            with tarpon.Client(server.url("cam1"), transport="tcp", timeout=5) as viewer:
                assert [t.codec for t in viewer.tracks] == ["H264", "MPEG4-GENERIC"]
                viewed = 0
                for track, data, pts, _ in viewer:
                    viewed += track.codec == "H264"
                    if viewed >= 20:
                        break
                assert viewed >= 20
            assert pusher.wait(timeout=20) == 0
        finally:
            if pusher.poll() is None:
                pusher.kill()
                pusher.wait()
        assert done.wait(10), "the push's frames did not end with the push"
    push = pushes[0]
    assert (push.name, push.user, push.address) == ("cam1", "", "127.0.0.1")
    assert [(t.medium, t.codec) for t in push.tracks] == [("video", "H264"), ("audio", "MPEG4-GENERIC")]
    assert push.end_reason == tarpon.TRACK_END_TEARDOWN
    assert len(frames["H264"]) >= 75  # NAL units of 75 pictures
    assert len(frames["MPEG4-GENERIC"]) >= 100
    times = [pts for _, pts in frames["MPEG4-GENERIC"]]
    assert times == sorted(times)


def test_push_needs_the_publish_right(tmp_path):
    clip = make_clip(tmp_path, 1)
    port = free_port()
    users = {"alice": "a-secret", "bob": "b-secret"}
    with tarpon.Server(port=port, users=users, accept_push=True, publishers=["alice"]) as server:
        def push(who):
            url = f"rtsp://{who}:{users[who]}@127.0.0.1:{port}/cam"
            return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                                   url], timeout=30, capture_output=True, text=True)
        refused = push("bob")
        assert refused.returncode != 0 and "403" in refused.stderr
        assert push("alice").returncode == 0


class _Odd(Exception):
    pass


def _refuse_false(push):
    return False


def _refuse_raising(push):
    raise tarpon.PushRefused(f"{push.name} is not for you")


def _fail(push):
    raise _Odd("the host's own fault")


@pytest.mark.parametrize("on_announce,status", [(_refuse_false, "403"), (_refuse_raising, "403"), (_fail, "406")],
                         ids=["returns-false", "raises-push-refused", "raises-another-exception"])
def test_on_announce_refuses(tmp_path, on_announce, status):
    clip = make_clip(tmp_path, 1)
    port = free_port()
    seen = []

    def handler(push):
        seen.append(push)
        return on_announce(push)

    with tarpon.Server(port=port, accept_push=True, on_announce=handler) as server:
        refused = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                                  server.url("cam1")], timeout=30, capture_output=True, text=True)
        assert refused.returncode != 0
        assert status in refused.stderr, refused.stderr
        assert [p.name for p in seen] == ["cam1"]
        assert seen[0].accepted is False
        # The refused push left nothing behind (a push under way would keep
        # the name: 455): one the handler takes goes through.
        server.on_announce = lambda push: push.accept()
        assert subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                               server.url("cam1")], timeout=30, capture_output=True, text=True).returncode == 0


def test_on_announce_decides_by_name(tmp_path):
    clip = make_clip(tmp_path, 1)
    port = free_port()
    taken = []

    def on_announce(push):
        if not push.name.startswith("ok-"):
            return False
        taken.append(sum(1 for _ in push))  # iterating accepts

    with tarpon.Server(port=port, accept_push=True, on_announce=on_announce) as server:
        def push(name):
            return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", clip, "-c", "copy", "-f", "rtsp",
                                   "-rtsp_transport", "tcp", server.url(name)], timeout=30, capture_output=True,
                                  text=True)
        assert "403" in push("no-cam").stderr
        assert push("ok-cam").returncode == 0
        deadline = time.monotonic() + 10
        while not taken and time.monotonic() < deadline:
            time.sleep(0.05)
        assert taken and taken[0] >= 25  # NAL units of the second's pictures, and its audio
