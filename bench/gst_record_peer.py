#!/usr/bin/python3
"""GStreamer's RTSP server in RECORD mode as the push benchmark's peer.

Takes a pushed H.264 stream on rtsp://127.0.0.1:PORT/cam1 (a RECORD mount)
and serves it again on rtsp://127.0.0.1:PORT/view (a shared PLAY mount),
gst-rtsp-server's way of relaying a push to viewers: the RECORD pipeline
depayloads and payloads again into a loopback UDP port, which the PLAY
pipeline reads (udpsrc), depayloads and payloads for its viewers.  No Python
runs in the media path.

Usage: gst_record_peer.py PORT
"""
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

BYTE_STREAM = "video/x-h264,stream-format=byte-stream,alignment=au"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(sys.argv[1])
    # A thread per client: with the default of one, a viewer's DESCRIBE,
    # waiting for the PLAY media to preroll, kept the thread from reading
    # the pusher's interleaved media that the preroll waits for.
    server.get_thread_pool().set_max_threads(-1)
    relay = free_udp_port()

    record = GstRtspServer.RTSPMediaFactory()
    record.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
    # Byte-stream between depayloader and payloader needs no parameter sets
    # to negotiate; those that come are sent on with every keyframe.
    record.set_launch("( rtph264depay name=depay0 ! %s ! rtph264pay pt=96 config-interval=-1 ! "
                      "udpsink host=127.0.0.1 port=%d sync=false async=false )" % (BYTE_STREAM, relay))

    play = GstRtspServer.RTSPMediaFactory()
    play.set_launch("( udpsrc address=127.0.0.1 port=%d caps=\"application/x-rtp,media=video,clock-rate=90000,"
                    "encoding-name=H264,payload=96\" ! rtph264depay ! %s ! rtph264pay name=pay0 pt=96 "
                    "config-interval=-1 )" % (relay, BYTE_STREAM))
    play.set_shared(True)

    mounts = server.get_mount_points()
    mounts.add_factory("/cam1", record)
    mounts.add_factory("/view", play)
    if server.attach(None) == 0:
        print("gst_record_peer.py: cannot listen on port %s" % sys.argv[1], file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
