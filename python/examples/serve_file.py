#!/usr/bin/python3
"""Serves a media file, decoded and re-encoded with PyAV (H.264 video with
libx264, AAC audio), in real time at rtsp://HOST:PORT/NAME.

    python3 serve_file.py INPUT [--port 8554] [--name file] [--loop]

Any file FFmpeg reads will do: its first video stream becomes an H.264
track, its first audio stream an AAC track.  The main thread decodes,
encodes and feeds; frames go out at the pace of their timestamps.
"""
import argparse
import fractions
import time

import av

import tarpon


def open_encoders(container):
    """(video encoder or None, audio encoder or None) for the input's first streams."""
    video = audio = None
    if container.streams.video:
        src = container.streams.video[0].codec_context
        rate = container.streams.video[0].average_rate or fractions.Fraction(25, 1)
        video = av.CodecContext.create("libx264", "w")
        video.width, video.height, video.pix_fmt = src.width, src.height, "yuv420p"
        video.time_base = fractions.Fraction(1, 90000)
        video.framerate = rate
        gop = max(1, round(float(rate)))
        video.options = {"preset": "veryfast", "tune": "zerolatency",
                         "x264-params": f"keyint={gop}:min-keyint={gop}:scenecut=0:repeat-headers=1"}
    if container.streams.audio:
        src = container.streams.audio[0].codec_context
        audio = av.CodecContext.create("aac", "w")
        audio.sample_rate = src.sample_rate
        audio.layout = "stereo" if src.channels >= 2 else "mono"
        audio.format = "fltp"
        audio.time_base = fractions.Fraction(1, src.sample_rate)
        audio.open()
    return video, audio


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", help="the media file to serve")
    parser.add_argument("--port", type=int, default=8554, help="RTSP port (default 8554)")
    parser.add_argument("--name", default="file", help="stream name (default file)")
    parser.add_argument("--loop", action="store_true", help="start the file again when it ends")
    args = parser.parse_args()

    container = av.open(args.input)
    video_enc, audio_enc = open_encoders(container)
    if video_enc is None and audio_enc is None:
        parser.error(f"{args.input} has neither video nor audio")
    tracks = []
    video = audio = None
    if video_enc is not None:
        video = tarpon.H264(video_enc.width, video_enc.height)
        tracks.append(video)
    if audio_enc is not None:
        audio = tarpon.AAC(audio_enc.sample_rate, audio_enc.channels, config=audio_enc.extradata)
        tracks.append(audio)
    resampler = av.AudioResampler(format="fltp", layout=audio_enc.layout, rate=audio_enc.sample_rate) \
        if audio_enc is not None else None

    with tarpon.Server(port=args.port) as server:
        stream = server.publish(args.name, tracks=tracks, description=args.input)
        print(stream.url(), flush=True)
        start = time.monotonic()
        offset = 0.0  # seconds added to the input's times for each loop
        try:
            while True:
                last = 0.0
                streams = [s for s in (container.streams.video[:1] + container.streams.audio[:1])]
                for frame in container.decode(*streams):
                    if frame.time is None:
                        continue
                    at = offset + frame.time
                    last = max(last, frame.time)
                    delay = start + at - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    if isinstance(frame, av.VideoFrame):
                        frame = frame.reformat(format="yuv420p", width=video_enc.width, height=video_enc.height)
                        frame.pts, frame.time_base = round(at * 90000), video_enc.time_base
                        for packet in video_enc.encode(frame):
                            video.add_frame(packet, pts=float(packet.pts * video_enc.time_base))
                    else:
                        for part in resampler.resample(frame):
                            part.pts = None
                            for packet in audio_enc.encode(part):
                                audio.add_frame(packet, pts=at)
                if not args.loop:
                    break
                offset += last + 0.04
                container.seek(0)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
