#!/usr/bin/python3
"""A GStreamer RTSP server for the client tests.

Serves one live stream (H.264 video from videotestsrc and AAC audio from
audiotestsrc) at rtsp://127.0.0.1:PORT/test on a free port, which it prints as
"PORT <n>" once it listens.  With --video h265 the stream is H.265 video
alone (x265enc, rtph265pay); with --frames N each viewer's stream has N
pictures and then ends.  With --user and --password it requires digest
authentication.  RTSP tunnelled over HTTP is accepted on the same port.
Runs until it receives SIGTERM or SIGINT.

Run it with Debian's /usr/bin/python3, which has the gi bindings
(python3-gi, gir1.2-gst-rtsp-server-1.0).
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PIPELINE = (
    "( videotestsrc is-live=true pattern=ball "
    "! video/x-raw,width=320,height=240,framerate=25/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
    "! rtph264pay name=pay0 pt=96 config-interval=1 "
    "audiotestsrc is-live=true wave=sine "
    "! audio/x-raw,rate=44100,channels=2 ! audioconvert ! voaacenc bitrate=64000 "
    "! rtpmp4gpay name=pay1 pt=97 )"
)

# Each viewer gets its own pipeline (not shared), so that it receives the
# stream from its first picture.
H265_PIPELINE = (
    "( videotestsrc is-live=true pattern=ball num-buffers={frames} "
    "! video/x-raw,width=320,height=240,framerate=25/1 "
    "! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
    "option-string=repeat-headers=1:bframes=0:open-gop=0 "
    "! video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 config-interval=-1 )"
)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--user", help="require digest authentication with this user name")
    parser.add_argument("--password", help="the user's password (with --user)")
    parser.add_argument("--path", default="/test", help="stream path (default /test)")
    parser.add_argument("--video", choices=["h264", "h265"], default="h264", help="the video codec (default h264)")
    parser.add_argument("--frames", type=int, default=-1, help="pictures per viewer (H.265 only; default: no end)")
    args = parser.parse_args()
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")

    Gst.init(None)
    server = GstRtspServer.RTSPServer.new()
    server.set_address("127.0.0.1")
    server.set_service("0")

    factory = GstRtspServer.RTSPMediaFactory.new()
    if args.video == "h265":
        factory.set_launch(H265_PIPELINE.format(frames=args.frames))
        factory.set_shared(False)
    else:
        factory.set_launch(PIPELINE)
        factory.set_shared(True)

    if args.user is not None:
        auth = GstRtspServer.RTSPAuth.new()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_digest(args.user, args.password, token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", "media.factory.access", True)
        permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        print("gst_rtsp_server.py: cannot listen on 127.0.0.1; is another problem with the network?",
              file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("PORT %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
