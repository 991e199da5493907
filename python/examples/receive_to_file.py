#!/usr/bin/python3
"""Plays an RTSP stream and writes its H.264 video, as received, into a
file with PyAV (MPEG-TS; no re-encoding), then says how many frames it wrote.

    python3 receive_to_file.py URL OUTPUT.ts [--transport udp|tcp|http] [--frames N]

The main thread iterates the client: frames come from the library's loop
thread through a bounded queue.  The NAL units of one picture share a
presentation time, so they are gathered into one access unit per packet.
"""
import argparse
import fractions

import av

import tarpon


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url", help="rtsp://[user:password@]host[:port]/path")
    parser.add_argument("output", help="the MPEG-TS file to write")
    parser.add_argument("--transport", choices=["udp", "tcp", "http"], default="tcp")
    parser.add_argument("--frames", type=int, default=250, help="pictures to write (default 250)")
    parser.add_argument("--timeout", type=float, default=10, help="seconds to wait for an answer or a frame")
    args = parser.parse_args()

    try:
        client = tarpon.Client(args.url, transport=args.transport, timeout=args.timeout)
        video = next((t for t in client.tracks if t.codec == "H264"), None)
    except tarpon.Error as e:
        raise SystemExit(f"receive_to_file: {e}")
    if video is None:
        raise SystemExit("receive_to_file: the stream has no H.264 track")

    time_base = fractions.Fraction(1, 90000)
    written = 0
    with client, av.open(args.output, "w", format="mpegts") as out:
        stream = out.add_stream("h264", rate=25)
        stream.width, stream.height = video.width or 640, video.height or 360
        stream.time_base = time_base
        unit, unit_pts, first = [], None, None

        def flush():
            nonlocal written
            packet = av.Packet(b"".join(unit))
            packet.stream = stream
            packet.pts = packet.dts = round((unit_pts - first) * 90000)
            packet.time_base = time_base
            out.mux(packet)
            written += 1

        for track, data, pts, _ in client:
            if track is not video:
                continue
            if first is None:
                first = pts
            if unit and pts != unit_pts:
                flush()
                unit = []
                if written >= args.frames:
                    break
            unit.append(b"\0\0\0\1" + bytes(data))
            unit_pts = pts
        print(f"{written} pictures written to {args.output}"
              f"{f' ({client.dropped} frames dropped: the writer fell behind)' if client.dropped else ''}")


if __name__ == "__main__":
    main()
