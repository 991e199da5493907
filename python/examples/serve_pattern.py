#!/usr/bin/python3
"""Serves a moving test pattern drawn with numpy, encoded live with PyAV's
libx264, at rtsp://HOST:PORT/pattern.

    python3 serve_pattern.py [--port 8554] [--size 640x360] [--fps 25] [--seconds N]

Watch it with, for example, ffplay rtsp://127.0.0.1:8554/pattern.  The main
thread draws, encodes and feeds the frames; Ctrl-C stops.
"""
import argparse
import fractions
import time

import av
import numpy as np

import tarpon


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8554, help="RTSP port (default 8554)")
    parser.add_argument("--size", default="640x360", help="WIDTHxHEIGHT (default 640x360)")
    parser.add_argument("--fps", type=int, default=25, help="frames per second (default 25)")
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (default: run until Ctrl-C)")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    encoder = av.CodecContext.create("libx264", "w")
    encoder.width, encoder.height, encoder.pix_fmt = width, height, "yuv420p"
    encoder.time_base = fractions.Fraction(1, args.fps)
    encoder.framerate = fractions.Fraction(args.fps, 1)
    # SPS and PPS before every keyframe, one keyframe a second: viewers that
    # join at any time start within a second.
    encoder.options = {"preset": "veryfast", "tune": "zerolatency",
                       "x264-params": f"keyint={args.fps}:min-keyint={args.fps}:scenecut=0:repeat-headers=1"}

    y, x = np.mgrid[0:height, 0:width]
    with tarpon.Server(port=args.port) as server:
        video = tarpon.H264(width, height)
        stream = server.publish("pattern", tracks=[video])
        print(stream.url(), flush=True)
        start = time.monotonic()
        i = 0
        try:
            while not args.seconds or i < args.seconds * args.fps:
                rgb = np.empty((height, width, 3), np.uint8)
                rgb[..., 0] = (x + 4 * i) % 256
                rgb[..., 1] = (y + 2 * i) % 256
                rgb[..., 2] = (i * 3) % 256
                frame = av.VideoFrame.from_ndarray(rgb, format="rgb24").reformat(format="yuv420p")
                frame.pts = i
                for packet in encoder.encode(frame):
                    video.add_frame(packet, pts=packet.pts / args.fps)
                i += 1
                delay = start + i / args.fps - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
