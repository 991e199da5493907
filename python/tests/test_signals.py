"""Ctrl-C, and any signal whose handler raises, interrupts a Client that
waits: a request to a server that never answers (with and without a
timeout) and an iteration over a stream that sends nothing.  Each case runs
in a child interpreter that signals itself, so that the KeyboardInterrupt
can never reach the test runner."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_DIR, free_port

# Runs BODY (which waits) with a signal sent 0.3 s in; prints how long the
# wait went on after the signal, then whether the library let go of the
# connection: the silent server sees it closed once the client is closed.
HARNESS = """
import os, signal, socket, threading, time, tarpon
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(4)
PORT = silent.getsockname()[1]
accepted = []
def accept():
    while True:
        try:
            conn, _ = silent.accept()
        except OSError:
            return
        accepted.append(conn)
threading.Thread(target=accept, daemon=True).start()
sent = []
def send():
    sent.append(time.monotonic())
    os.kill(os.getpid(), SIGNAL)
def on_term(number, frame):
    raise RuntimeError("terminated")
signal.signal(signal.SIGTERM, on_term)
threading.Timer(0.3, send).start()
started = time.monotonic()
try:
    BODY
    print("not interrupted", flush=True)
except (KeyboardInterrupt, RuntimeError) as e:
    print("interrupted %s %.3f" % (type(e).__name__, time.monotonic() - sent[0]), flush=True)
closing = time.monotonic()
client.close()
print("closed %.3f" % (time.monotonic() - closing), flush=True)
for conn in accepted:
    conn.settimeout(5)
    try:
        while conn.recv(4096):
            pass
        print("connection closed", flush=True)
    except (socket.timeout, ConnectionResetError):
        print("connection still open", flush=True)
"""

CASES = {
    "describe, timeout 10 s": ("client = tarpon.Client('rtsp://127.0.0.1:%d/x' % PORT, timeout=10)\n"
                               "    client.describe()", "SIGINT", "KeyboardInterrupt", True),
    "describe, no timeout": ("client = tarpon.Client('rtsp://127.0.0.1:%d/x' % PORT, timeout=0)\n"
                             "    client.tracks", "SIGINT", "KeyboardInterrupt", True),
    "describe, SIGTERM with a raising handler": ("client = tarpon.Client('rtsp://127.0.0.1:%d/x' % PORT, timeout=0)\n"
                                                 "    client.describe()", "SIGTERM", "RuntimeError", True),
    "iteration over a silent stream": ("server = tarpon.Server(port=SERVE_PORT)\n"
                                       "    server.publish('live', tracks=[tarpon.H264(320, 240)])\n"
                                       "    client = tarpon.Client('rtsp://127.0.0.1:%d/live' % SERVE_PORT, timeout=0)\n"
                                       "    for _ in client:\n"
                                       "        pass", "SIGINT", "KeyboardInterrupt", False),
}


@pytest.mark.parametrize("name", CASES)
def test_a_signal_interrupts_a_waiting_client(name):
    body, signal_name, exception, silent_peer = CASES[name]
    program = HARNESS.replace("SIGNAL", "signal." + signal_name).replace("BODY", body)
    program = program.replace("SERVE_PORT", str(free_port()))
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], env=env, capture_output=True,
                          text=True, timeout=60)
    lines = done.stdout.splitlines()
    print(name, lines)
    assert done.returncode == 0, done.stdout + done.stderr
    assert lines and lines[0].startswith("interrupted " + exception), done.stdout + done.stderr
    # The wait ends at the library's next look for signals (50 ms); the
    # bound here only tells an interrupted wait from one that ran its course.
    assert float(lines[0].split()[2]) < 2.0, lines
    # Cancelled in the library: closing does not wait for an answer.
    assert float(lines[1].split()[1]) < 2.0, lines
    if silent_peer:
        assert lines[2:] == ["connection closed"], lines
