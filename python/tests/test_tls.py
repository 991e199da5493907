"""rtsps:// in Python: a tarpon.Server with tls=(cert, key) served to a
tarpon.Client that checks its certificate, the Python client receiving from
GStreamer's RTSP server over TLS, and what a refused certificate raises."""
import os
import subprocess
import time
import warnings

import pytest

import tarpon
from conftest import SOURCE_DIR, Feeder, encode_pattern, free_port, nal_type, process


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """Two throw-away authorities: 'good' certifies localhost and 127.0.0.1, 'other' other.example."""
    made = {}
    for name, hosts in (("good", []), ("other", ["other.example"])):
        folder = str(tmp_path_factory.mktemp(name))
        args = ["/bin/bash", os.path.join(SOURCE_DIR, "scripts", "make-test-certs.sh"), "--out", folder]
        for h in hosts:
            args += ["--name", h]
        subprocess.run(args, check=True, timeout=60, capture_output=True)
        made[name] = {k: os.path.join(folder, f) for k, f in
                      (("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"), ("chain", "chain.pem"))}
    return made


def video_frames(client, count, seconds=15):
    got = []
    deadline = time.monotonic() + seconds
    for track, data, _, _ in client:
        if track.codec == "H264":
            got.append(bytes(data))
        if len(got) >= count or time.monotonic() > deadline:
            break
    return got


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_server_with_tls_to_a_checking_client(certificates, transport):
    good = certificates["good"]
    port, tls_port = free_port(), free_port()
    units = encode_pattern(50)
    # The key as PEM text, the chain as a file: both forms are taken.
    with open(good["key"]) as f:
        key_pem = f.read()
    with tarpon.Server(port=port, users={"alice": "s3cret"}, tls=(good["chain"], key_pem), tls_port=tls_port) as server:
        video = tarpon.H264(320, 240)
        server.publish("cam", [video])
        assert server.url("cam", "localhost", tls=True) == f"rtsps://localhost:{tls_port}/cam"
        with Feeder(video, units):
            time.sleep(0.5)
            url = f"rtsps://alice:s3cret@localhost:{tls_port}/cam"
            with tarpon.Client(url, transport=transport, timeout=5, ca=good["ca"]) as client:
                got = video_frames(client, 60)
            assert len(got) >= 60
            assert {7, 8, 5} <= {nal_type(u) for u in got}
            with pytest.raises(tarpon.TlsError) as refused:
                tarpon.Client(url, transport=transport, timeout=5).describe()
            assert refused.value.hresult == 0x80090325, refused.value.reason
            with pytest.raises(tarpon.TlsError) as refused:
                tarpon.Client(url, timeout=5, ca=certificates["other"]["ca"]).describe()
            assert refused.value.hresult == 0x80090325, refused.value.reason


def test_a_bad_key_fails_the_server_not_a_viewer(certificates):
    good, other = certificates["good"], certificates["other"]
    with pytest.raises(tarpon.Error) as bad:
        tarpon.Server(port=free_port(), tls=(good["cert"], other["key"]), tls_port=free_port())
    assert bad.value.hresult == 0x8009030E
    with pytest.raises(tarpon.Error) as bad:
        tarpon.Server(port=free_port(), tls=(good["key"], good["key"]), tls_port=free_port())
    assert bad.value.hresult == 0x80090327


def test_receiver_of_gstreamer_over_tls(certificates):
    good = certificates["good"]
    script = os.path.join(SOURCE_DIR, "tests", "client", "peers", "gst_rtsp_server.py")
    with process(["/usr/bin/python3", script, "--tls-cert", good["cert"], "--tls-key", good["key"]],
                 ready="PORT ") as (_, line):
        url = f"rtsps://127.0.0.1:{int(line.split()[1])}/test"
        for transport in ("tcp", "udp"):
            with tarpon.Client(url, transport=transport, timeout=5, ca=good["ca"]) as client:
                assert [t.codec for t in client.tracks] == ["H264", "MPEG4-GENERIC"]
                assert len(video_frames(client, 50)) >= 50
        with pytest.raises(tarpon.TlsError) as refused:
            tarpon.Client(url, timeout=5, ca=certificates["other"]["ca"]).describe()
        assert refused.value.hresult == 0x80090325, refused.value.reason
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with tarpon.Client(url, transport="tcp", timeout=5, insecure=True) as client:
                assert len(video_frames(client, 10)) >= 10
        assert any("not checked" in str(w.message) for w in caught)


def test_tls_arguments_are_checked():
    with pytest.raises(ValueError):
        tarpon.Client("rtsp://127.0.0.1:1/x", ca="ca.pem")
    with pytest.raises(ValueError):
        tarpon.Client("rtsps://127.0.0.1:1/x", ca="ca.pem", insecure=True)
