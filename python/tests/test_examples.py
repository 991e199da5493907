"""The examples run: the numpy pattern and the re-encoded file are served, and
the receiver writes what it gets into a file ffprobe reads back."""
import os
import subprocess
import sys

from conftest import PACKAGE_DIR, SOURCE_DIR, free_port, process

EXAMPLES = os.path.join(SOURCE_DIR, "python", "examples")
ENV = dict(os.environ, PYTHONPATH=PACKAGE_DIR)


def probe_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


def test_pattern_served_and_received_to_file(tmp_path):
    port = free_port()
    out = str(tmp_path / "received.ts")
    with process([sys.executable, os.path.join(EXAMPLES, "serve_pattern.py"), "--port", str(port),
                  "--size", "320x240", "--seconds", "30"], ready="rtsp://", env=ENV) as (_, url):
        got = subprocess.run([sys.executable, os.path.join(EXAMPLES, "receive_to_file.py"), url, out,
                              "--frames", "40"], capture_output=True, text=True, timeout=60, env=ENV)
    assert got.returncode == 0, got.stderr[-2000:]
    assert "40 pictures written" in got.stdout
    assert probe_frames(out).splitlines()[0] == "h264,40"


def test_file_served_re_encoded(test_clip):
    port = free_port()
    with process([sys.executable, os.path.join(EXAMPLES, "serve_file.py"), test_clip, "--port", str(port)],
                 ready="rtsp://", env=ENV) as (_, url):
        got = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                              "stream=codec_name,sample_rate", "-of", "csv=p=0", url],
                             capture_output=True, text=True, timeout=60)
    assert got.stdout.split() == ["h264", "aac,48000"], got.stderr[-2000:]
