#!/usr/bin/python3
"""GStreamer's RTSP server as the fan-out benchmark's peer.

Serves one shared stream "live" on 127.0.0.1:PORT whose frames are made the
way FanOutBench makes its own (640x480, 30 fps, about 2 Mbit/s of one NAL
unit each, the frame's number in the four bytes after the NAL header), and
keeps the number of frames fed so far in COUNTER_FILE, so that the benchmark
can set what its viewers received against what was fed.

With CODEC h265 the stream is H.265 (rtph265pay), its frames TRAIL_R units
with the two-byte NAL header; the default is h264.  With CERT and KEY (PEM
files) it serves rtsps:// instead: every connection speaks TLS, as GStreamer
does with a certificate on its auth object.  With --keyframe-bytes N every
30th frame is an IDR picture (H.265: IDR_W_RADL) of N bytes instead.

Usage: gst_rtsp_peer.py PORT COUNTER_FILE [h264|h265 [CERT KEY]] [--keyframe-bytes N]
"""
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

FPS = 30
FRAME_BYTES = 2000000 // 8 // FPS


def main():
    keyframe_bytes = 0
    if sys.argv[-2:-1] == ["--keyframe-bytes"] and sys.argv[-1].isdigit():
        keyframe_bytes = int(sys.argv[-1])
        del sys.argv[-2:]
    if len(sys.argv) not in (3, 4, 6) or sys.argv[1] in ("-h", "--help") or sys.argv[3:4] not in ([], ["h264"], ["h265"]):
        print(__doc__.strip())
        return 0 if sys.argv[1:2] in (["-h"], ["--help"]) else 2
    port, counter_path = sys.argv[1], sys.argv[2]
    h265 = sys.argv[3:4] == ["h265"]
    codec, header = ("h265", b"\x02\x01") if h265 else ("h264", b"\x41")
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( appsrc name=src is-live=true do-timestamp=true format=time "
        "caps=video/x-%s,stream-format=byte-stream,alignment=au,"
        "width=640,height=480,framerate=30/1 ! "
        "rtp%spay name=pay0 pt=96 )" % (codec, codec))
    factory.set_shared(True)
    if len(sys.argv) == 6:
        from gi.repository import Gio  # noqa: E402
        auth = GstRtspServer.RTSPAuth()
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(sys.argv[4], sys.argv[5]))
        # Everyone may watch: a default token, and the factory's permissions for it.
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.set_default_token(token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", "media.factory.access", True)
        permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(permissions)
    state = {"src": None, "count": 0}

    def on_configure(_factory, media):
        state["src"] = media.get_element().get_by_name("src")

    factory.connect("media-configure", on_configure)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        print("gst_rtsp_peer.py: cannot listen on port %s" % port, file=sys.stderr)
        return 1

    # No zero byte, so no start code inside a frame: the payloader splits
    # the access unit at start codes.
    payload = bytes(0x80 | b for b in os.urandom(FRAME_BYTES - 4 - len(header)))
    key_header = b"\x26\x01" if h265 else b"\x65"
    key_payload = b"\x99" * max(0, keyframe_bytes - 4 - len(key_header))

    def frame_number(n):
        return bytes(0x80 | ((n >> (7 * (3 - i))) & 0x7F) for i in range(4))

    def push():
        src = state["src"]
        if src is not None:
            number = frame_number(state["count"] + 1)
            if keyframe_bytes and state["count"] % FPS == 0:
                buffer = Gst.Buffer.new_wrapped(b"\x00\x00\x00\x01" + key_header + number + key_payload)
            else:
                buffer = Gst.Buffer.new_wrapped(b"\x00\x00\x00\x01" + header + number + payload)
            if src.emit("push-buffer", buffer) == Gst.FlowReturn.OK:
                state["count"] += 1
                with open(counter_path + ".tmp", "w") as f:
                    f.write(str(state["count"]))
                os.replace(counter_path + ".tmp", counter_path)
        return True

    GLib.timeout_add(1000 // FPS, push)
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
