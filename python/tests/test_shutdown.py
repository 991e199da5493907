"""The interpreter exits cleanly, at once and without a crash, whatever is
still running: a server with a viewer and a feeding thread, a client in the
middle of iterating."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_DIR, free_port

PROGRAMS = {
    "server with viewer and feeder": """
        import threading, time, tarpon
        from conftest import Feeder, encode_pattern
        server = tarpon.Server(port=PORT)
        video = tarpon.H264(320, 240)
        stream = server.publish("live", tracks=[video])
        Feeder(video, encode_pattern(25)).__enter__()
        client = tarpon.Client(stream.url(), transport="tcp", timeout=5)
        def watch():
            for _ in client:
                pass
        threading.Thread(target=watch, daemon=True).start()
        time.sleep(1.5)
        print("leaving", flush=True)
    """,
    "server left to the garbage collector": """
        import tarpon
        server = tarpon.Server(port=PORT)
        server.on_join = lambda *a: None
        audio = tarpon.AAC(48000, 2)
        server.publish("a", tracks=[audio])
        audio.add_frame(bytes(100))
        del server
        print("leaving", flush=True)
    """,
    "sys.exit inside a callback-laden server": """
        import sys, tarpon
        with tarpon.Server(port=PORT, users={"u": "p"}, http_port=HTTP_PORT) as server:
            server.on_join = server.on_leave = print
            server.publish("a", tracks=[tarpon.AAC(48000, 2)])
            print("leaving", flush=True)
            sys.exit(0)
    """,
}


@pytest.mark.parametrize("name", PROGRAMS)
def test_interpreter_exits_cleanly(name):
    here = os.path.dirname(os.path.abspath(__file__))
    code = textwrap.dedent(PROGRAMS[name]).replace("HTTP_PORT", str(free_port())).replace("PORT", str(free_port()))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_DIR, here]), PYTHONFAULTHANDLER="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "leaving" in out.stdout
    assert "Fatal Python error" not in out.stderr and "Traceback" not in out.stderr, out.stderr[-3000:]
