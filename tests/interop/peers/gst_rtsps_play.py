#!/usr/bin/python3
"""Plays an rtsps:// H.264 stream with GStreamer's rtspsrc and counts the pictures it decodes.

rtspsrc checks the server's certificate against --ca (a PEM file, set as its
tls-database) and the URL's host name.  Prints "DECODED <n>" and exits 0 once
--frames pictures were decoded; on an error prints "ERROR <message>" and
exits 1; after --seconds without enough pictures prints what it has and
exits 2.  Run it with Debian's /usr/bin/python3 (python3-gi).
"""
import argparse
import os
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url")
    parser.add_argument("--ca", required=True, help="PEM file of the authorities to trust")
    parser.add_argument("--user", help="digest user name")
    parser.add_argument("--password", help="digest password")
    parser.add_argument("--tcp", action="store_true", help="RTP interleaved in the RTSP connection")
    parser.add_argument("--frames", type=int, default=50, help="pictures to decode (default 50)")
    parser.add_argument("--seconds", type=float, default=20, help="give up after this long (default 20)")
    args = parser.parse_args()

    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc name=src latency=200 ! rtph264depay ! h264parse ! avdec_h264 ! fakesink name=sink signal-handoffs=true")
    src = pipeline.get_by_name("src")
    src.set_property("location", args.url)
    src.set_property("tls-database", Gio.TlsFileDatabase.new(os.path.abspath(args.ca)))
    if args.user is not None:
        src.set_property("user-id", args.user)
        src.set_property("user-pw", args.password)
    if args.tcp:
        src.set_property("protocols", "tcp")
    decoded = [0]
    loop = GLib.MainLoop()
    result = [2]

    def on_handoff(*_):
        decoded[0] += 1
        if decoded[0] == args.frames:
            result[0] = 0
            GLib.idle_add(loop.quit)

    pipeline.get_by_name("sink").connect("handoff", on_handoff)

    def on_message(_, message):
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            print("ERROR %s (%s)" % (error.message, debug), flush=True)
            result[0] = 1
            loop.quit()
        elif message.type == Gst.MessageType.EOS:
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add(int(args.seconds * 1000), loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    print("DECODED %d" % decoded[0], flush=True)
    return result[0]


if __name__ == "__main__":
    sys.exit(main())
