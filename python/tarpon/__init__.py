"""Publish and receive RTSP streams with Tarpon.

    import tarpon
    with tarpon.Server(port=8554) as server:
        video = tarpon.H264(1280, 720)
        server.publish("live", tracks=[video])
        video.add_frame(access_unit)            # from any thread

    with tarpon.Client("rtsp://127.0.0.1:8554/live", transport="tcp") as client:
        for track, data, pts, synchronised in client:
            ...

Threads.  Each Server and Client has its own event-loop thread inside the
library; that thread never runs Python code.  It hands received frames and
viewer events to bounded queues, holding a plain mutex (never the GIL) for
the length of one push.  Python code runs on Python threads only:
Track.add_frame on any thread (the GIL is released while the frame is
copied), the Client's iteration on the iterating thread, Server.on_join and
on_leave on the server's dispatch thread ("tarpon-events", a daemon thread
started with the server).  Every call that waits for the network releases
the GIL.

Signals.  Ctrl-C (or any signal whose Python handler raises) interrupts a
Client request that waits for its answer and an iteration that waits for
frames within a twentieth of a second: the handler's exception
(KeyboardInterrupt) is raised, and a waiting request is cancelled in the
library, which stops that client's loop (close it, or leave the with block).
"""

import atexit
import threading
import urllib.parse
import warnings
import weakref

from . import _tarpon
from ._errors import (AddressInUseError, ConnectionError, ConnectionRefusedError, Error, RtspError,  # noqa: F401
                      TimeoutError, TlsError, format_error)

__all__ = ["set_debug_lines", "Server", "Client", "Stream", "H264", "H265", "AAC", "ClientTrack", "Error", "RtspError", "TimeoutError",
           "ConnectionError", "ConnectionRefusedError", "AddressInUseError", "format_error", "TRACK_END_BYE",
           "TRACK_END_CONNECTION", "TRACK_END_SILENCE", "TRACK_END_TEARDOWN", "Push", "PushRefused"]

TRACK_END_BYE = 1
TRACK_END_CONNECTION = 2
TRACK_END_SILENCE = 3
TRACK_END_TEARDOWN = 4

# Servers and clients still open at interpreter exit are closed then, before
# the interpreter is torn down, so no loop thread outlives it.
_open = weakref.WeakSet()


def _pem_or_path(value):
    """PEM text (str or bytes holding "-----BEGIN") as str, or a file name as given."""
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode("ascii")
    return str(value)


@atexit.register
def _close_all():
    for thing in list(_open):
        try:
            thing.close()
        except Exception:  # noqa: BLE001 - at exit, close what can be closed
            pass


def set_debug_lines(shown):
    """Whether the library's diagnostic lines go to standard error (the default) or nowhere.

    Process-wide; any thread.
    """
    _tarpon.set_debug_lines(bool(shown))


_AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


class _Track:
    """A published track: made by you, bound to a stream by Server.publish."""

    def __init__(self, max_queued, bitrate_kbps, first_port, start):
        if start not in ("keyframe", "oldest"):
            raise ValueError("start must be 'keyframe' or 'oldest'")
        self._spec = {"max_queued": int(max_queued), "bitrate_kbps": int(bitrate_kbps),
                      "first_port": int(first_port), "start_oldest": start == "oldest"}
        self._native = None

    def add_frame(self, buffer, pts=None):
        """Queue one frame for every viewer of the track.

        buffer: any contiguous object with the buffer protocol (bytes,
        bytearray, memoryview, a C-contiguous numpy array); it is copied once
        and may be reused when the call returns.  Frames of 16 KiB and more
        are copied with the GIL released; smaller ones are copied faster
        than the GIL could be handed over and back.
        pts: the frame's presentation time in seconds on your own clock (for
        example a decoder's pts); the first timed frame goes out now and later
        ones as much later as their pts says.  None: now.

        Any thread may call it.  Frames of a video track are taken one call
        at a time (callers from several threads wait their turn); an audio
        track takes calls from several threads at once.
        """
        if self._native is None:
            raise Error("the track is not published yet (Server.publish)")
        self._native.add_frame(buffer, pts)

    @property
    def source_info(self):
        """{'readers', 'bytes_queued', 'frames_queued'} of the track now."""
        if self._native is None:
            raise Error("the track is not published yet (Server.publish)")
        return self._native.source_info()


class H264(_Track):
    """An H.264 video track.

    add_frame takes an Annex B access unit (start codes before each NAL unit,
    as encoders such as libx264 or PyAV hand them out) or one NAL unit
    without start code.  Send SPS and PPS in-band before each IDR picture:
    viewers joining later start there.
    """

    def __init__(self, width, height, *, max_queued=0, bitrate_kbps=4000, first_port=0, start="keyframe"):
        super().__init__(max_queued, bitrate_kbps, first_port, start)
        self.width, self.height = int(width), int(height)
        self._spec.update(kind="H264", width=self.width, height=self.height)

    def __repr__(self):
        return f"tarpon.H264({self.width}, {self.height})"


class H265(_Track):
    """An H.265 (HEVC) video track.

    add_frame takes an Annex B access unit (start codes before each NAL unit,
    as libx265 or PyAV hand them out) or one NAL unit without start code.
    Send VPS, SPS and PPS in-band before each IRAP picture (IDR, CRA, BLA):
    viewers joining later start there.
    """

    def __init__(self, width, height, *, max_queued=0, bitrate_kbps=4000, first_port=0, start="keyframe"):
        super().__init__(max_queued, bitrate_kbps, first_port, start)
        self.width, self.height = int(width), int(height)
        self._spec.update(kind="H265", width=self.width, height=self.height)

    def __repr__(self):
        return f"tarpon.H265({self.width}, {self.height})"


class AAC(_Track):
    """An AAC audio track: add_frame takes one raw access unit (no ADTS header).

    config: the AudioSpecificConfig bytes (for example an encoder's or a
    container's extradata); without it, AAC LC at sample_rate and channels.
    """

    def __init__(self, sample_rate, channels, config=None, *, max_queued=0, bitrate_kbps=128, first_port=0,
                 start="keyframe"):
        super().__init__(max_queued, bitrate_kbps, first_port, start)
        self.sample_rate, self.channels = int(sample_rate), int(channels)
        if config is not None:
            config = bytes(config)
            if len(config) < 2:
                raise ValueError("an AudioSpecificConfig has at least two bytes")
            object_type = config[0] >> 3
            frequency_index = ((config[0] & 7) << 1) | (config[1] >> 7)
            channel_config = (config[1] >> 3) & 15
            if object_type == 31 or frequency_index == 15:
                raise ValueError("AudioSpecificConfig with an escaped object type or an explicit rate is not taken")
        else:
            if self.sample_rate not in _AAC_RATES:
                raise ValueError(f"no MPEG-4 sampling frequency index for {self.sample_rate} Hz; pass config=")
            if not 1 <= self.channels <= 8 or self.channels == 7:
                raise ValueError("channels must be 1 to 6 or 8; pass config= for other layouts")
            object_type, frequency_index = 2, _AAC_RATES.index(self.sample_rate)
            channel_config = 7 if self.channels == 8 else self.channels
        self._spec.update(kind="AAC", object_type=object_type, frequency_index=frequency_index,
                          channel_config=channel_config)

    def __repr__(self):
        return f"tarpon.AAC({self.sample_rate}, {self.channels})"


class Stream:
    """A stream published by Server.publish: its name and tracks."""

    def __init__(self, server, name, tracks):
        self.server, self.name, self.tracks = server, name, tracks

    def url(self, host="127.0.0.1"):
        """The rtsp:// URL of the stream on host."""
        return self.server.url(self.name, host)

    def __repr__(self):
        return f"<tarpon.Stream {self.name!r} {self.tracks!r}>"


class Server:
    """An RTSP server on port, with its own event loop.

    users: {name: password} for digest authentication (None: open to all);
    http_port: also accept RTSP tunnelled over HTTP on that port.
    tls: (certificate_chain, private_key), each a PEM file name or PEM text,
    to serve rtsps:// on tls_port as well (322 by default; the RTSP port
    itself makes it speak TLS only); tls_only closes plain RTSP connections.
    A bad certificate or key, or a key of another certificate, raises Error
    here, not when a viewer comes.

    on_join and on_leave: callables (stream_name, user, address), run on the
    server's dispatch thread.  The library names a viewer only when it signs
    in, so they are called for servers with users.  An exception in one is
    printed and dispatching goes on.

    accept_push: accept streams that encoders push (ANNOUNCE and RECORD, as
    ffmpeg -f rtsp and GStreamer's rtspclientsink send); with republish
    (the default) each is served again under its name while it lasts.  With
    users, only the names in publishers may push.  on_announce: a callable
    (push), run on a thread of its own for each push, with a Push whose
    name, user, address and tracks say what came and whose iteration yields
    its frames as a Client's does, until the pusher leaves.  The callable
    decides whether the push is taken; until it does, the pusher's ANNOUNCE
    waits for its answer:
      - iterating the push, calling push.accept(), or returning anything
        but False accepts it (200 OK);
      - returning False, or raising PushRefused, before accepting refuses
        it with 403 Forbidden;
      - raising any other exception before accepting refuses it with
        406 Not Acceptable (the exception is printed).
    A callable that has not decided within 5 seconds (the library's
    TARPON_PUSH_DECISION_MS) has the ANNOUNCE answered 503 Service
    Unavailable and the push ends; its iteration then yields nothing.
    Without on_announce every push that passes the server's checks is
    taken.  push_queue bounds each push's waiting frames as Client's
    queue does.

    Close it (close(), or use it as a context manager) when done; one still
    open at interpreter exit is closed then.
    """

    def __init__(self, port=8554, users=None, http_port=None, *, realm="Tarpon", accept_push=False,
                 on_announce=None, republish=True, publishers=(), push_queue=256, tls=None, tls_port=322,
                 tls_only=False):
        pairs = [(str(k), str(v)) for k, v in (users or {}).items()]
        self.port = int(port)
        self.http_port = http_port
        self.tls_port = int(tls_port) if tls is not None else None
        self.on_join = None
        self.on_leave = None
        self.on_announce = on_announce
        self.streams = {}
        self._lock = threading.Lock()  # guards self._native against close
        self._native = _tarpon._Server(self.port, pairs, realm, int(http_port or 0))
        if tls is not None:
            try:
                chain, key = tls
                self._native.enable_tls(_pem_or_path(chain), _pem_or_path(key), self.tls_port, bool(tls_only))
            except BaseException:
                self._native.close()
                raise
        self._events = threading.Thread(target=self._dispatch, name="tarpon-events", daemon=True)
        self._events.start()
        self._pushes = None
        if accept_push:
            unknown = [p for p in publishers if users is not None and p not in users]
            if unknown:
                self._native.close()
                raise Error(f"publishers {unknown!r} are not among the users")
            self._native.accept_pushes(bool(republish), [str(p) for p in publishers], int(push_queue))
            self._pushes = threading.Thread(target=self._dispatch_pushes, name="tarpon-pushes", daemon=True)
            self._pushes.start()
        _open.add(self)

    def publish(self, name, tracks, *, info="", description=""):
        """Publish tracks (H264, H265 and AAC objects, each published once) as stream name.

        Returns the Stream; the tracks take add_frame from then on.
        """
        tracks = list(tracks)
        for t in tracks:
            if not isinstance(t, _Track):
                raise TypeError(f"{t!r} is not a tarpon.H264, tarpon.H265 or tarpon.AAC track")
            if t._native is not None:
                raise Error(f"{t!r} is already published")
        if name in self.streams:
            raise Error(f"a stream named {name!r} is already published")
        natives = self._server().publish(name, [t._spec for t in tracks], info, description)
        for t, n in zip(tracks, natives):
            t._native = n
            # The bound builtin of the native track: add_frame's hot path
            # without a Python frame in between.
            t.add_frame = n.fast_add_frame()
        stream = Stream(self, name, tracks)
        self.streams[name] = stream
        return stream

    def url(self, name, host="127.0.0.1", *, tls=False):
        """The rtsp:// URL of stream name on host (rtsps:// with tls=True)."""
        if tls:
            return f"rtsps://{host}:{self.tls_port}/{name}"
        return f"rtsp://{host}:{self.port}/{name}"

    @property
    def connection_count(self):
        """The TCP connections open now (RTSP connections and HTTP tunnel halves)."""
        return self._server().connection_count()

    def set_max_connections(self, count):
        """Keep at most count TCP connections open (0: no limit)."""
        self._server().set_max_connections(int(count))

    def close(self):
        """Stop serving: viewers are cut off, tracks refuse frames, the loop ends.  Idempotent."""
        with self._lock:
            native, self._native = self._native, None
        if native is not None:
            native.close()
            for thread in (self._events, self._pushes):
                if thread is not None and threading.current_thread() is not thread:
                    thread.join(5)
        _open.discard(self)

    @property
    def closed(self):
        return self._native is None

    def _dispatch_pushes(self):
        native = self._native
        while native is not None:
            item = native.next_push(0.5)
            if item is False:
                return
            if item is None:
                continue
            name, user, address, infos, frames = item
            push = Push(name, user, address, [ClientTrack(i, info) for i, info in enumerate(infos)], frames,
                        _Answer(native, name))
            handler = self.on_announce
            if handler is None:
                push.accept()  # served again (republish) or dropped; nobody reads its frames
                continue
            threading.Thread(target=self._run_announce, args=(handler, push), name=f"tarpon-push {name}",
                             daemon=True).start()

    @staticmethod
    def _run_announce(handler, push):
        try:
            result = handler(push)
        except PushRefused:
            push._answer.give(403)
            return
        except Exception:  # noqa: BLE001 - a host callback's fault is the host's
            push._answer.give(406)
            import traceback
            traceback.print_exc()
            return
        push._answer.give(403 if result is False else 0)

    def _server(self):
        native = self._native
        if native is None:
            raise Error("the server is closed")
        return native

    def _dispatch(self):
        native = self._native
        while native is not None:
            event = native.next_event(0.5)
            if event is False:
                return
            if event is None:
                continue
            join, stream, user, address = event
            handler = self.on_join if join else self.on_leave
            if handler is None:
                continue
            try:
                handler(stream, user, address)
            except Exception:  # noqa: BLE001 - a host callback's fault is the host's
                import traceback
                traceback.print_exc()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<tarpon.Server port={self.port}{' closed' if self.closed else ''}>"


class ClientTrack:
    """One track of a described stream.

    medium ('video', 'audio'), codec ('H264', 'H265', 'MPEG4-GENERIC', ...),
    clock_rate (Hz), channels, width/height/fps where the description gives
    them, and fmtp: the track's a=fmtp parameters as a dict (keys lower-case,
    values as text).  index: its place in the stream, from 0.
    """

    def __init__(self, index, info):
        self.index = index
        self.medium = info["medium"]
        self.codec = info["codec"]
        self.clock_rate = info["clock_rate"]
        self.channels = info["channels"]
        self.width, self.height, self.fps = info["width"], info["height"], info["fps"]
        self.fmtp = dict(info["fmtp"])

    def __repr__(self):
        return f"<tarpon.ClientTrack {self.index}: {self.medium}/{self.codec}/{self.clock_rate}>"


class PushRefused(Exception):
    """Raised by a Server's on_announce to refuse the push with 403 Forbidden."""


class _Answer:
    """The one answer a Server gives to a push: the first one given counts."""

    def __init__(self, native, name):
        self._native, self._name = native, name
        self._lock = threading.Lock()  # guards self._given
        self._given = None

    def give(self, answer):
        """0 accepts, 403 or 406 refuses; True when this was the answer given."""
        with self._lock:
            if self._given is not None:
                return False
            self._given = answer
        try:
            return bool(self._native.decide_push(self._name, answer))
        except Error:
            return False  # the server closed meanwhile

    @property
    def given(self):
        with self._lock:
            return self._given


class Push:
    """A stream pushed to a Server (accept_push=True), as on_announce gets it.

    name: the stream name (the URL path); user: the digest user, '' without
    one; address: the pusher's IP address; tracks: ClientTrack objects (fmtp
    as the announced description gives it).  Iterating accepts the push
    (see Server) and yields (track, data, pts_seconds, synchronised) as
    Client's does, until the pusher leaves (TEARDOWN, its connection
    closed, or silence).
    """

    def __init__(self, name, user, address, tracks, frames, answer):
        self.name, self.user, self.address, self.tracks = name, user, address, tracks
        self._frames = frames
        self._answer = answer

    def accept(self):
        """Answers the pusher's ANNOUNCE 200 OK now; True unless answered before (or too late)."""
        return self._answer.give(0)

    @property
    def accepted(self):
        """Whether the push was accepted (None while no answer was given)."""
        given = self._answer.given
        return None if given is None else given == 0

    def frames(self, *, with_truncation=False):
        """The frames as the iteration yields them (see Client.frames); accepts the push first."""
        self.accept()
        while True:
            item = self._frames.next_frame(0.25)  # short waits, so Ctrl-C gets through
            if item is None:
                continue
            if item is False:
                return
            index, data, pts, synchronised, truncated = item
            if with_truncation:
                yield self.tracks[index], data, pts, synchronised, truncated
            else:
                yield self.tracks[index], data, pts, synchronised

    def __iter__(self):
        return self.frames()

    @property
    def dropped(self):
        """Frames dropped because the reader fell behind the queue."""
        return self._frames.dropped()

    @property
    def end_reason(self):
        """Why the first track ended (TRACK_END_TEARDOWN, _CONNECTION, _SILENCE); 0 while none has."""
        return self._frames.end_reason()

    def __repr__(self):
        return f"<tarpon.Push {self.name!r} from {self.address} {self.tracks!r}>"


class Client:
    """Plays the RTSP stream at url.

    transport: 'udp', 'tcp' (RTP interleaved in the RTSP connection) or
    'http' (RTSP and RTP tunnelled over HTTP to http_port, by default the
    URL's port).  timeout: seconds each request may wait for its answer, and
    the silence after which a playing track counts as ended (None or 0: no
    bound).  queue: the most frames waiting for you; past it the oldest is
    dropped (see .dropped) so that the loop thread never waits for Python.

    Iterating plays the stream (SETUP and PLAY) and yields
    (track, data, pts_seconds, synchronised) until every track has ended
    (RTCP BYE, the connection closed, or timeout seconds of silence):
    track is a ClientTrack, data a read-only memoryview of the frame (no copy
    is made for you; bytes(data) makes one), pts_seconds the presentation
    time in seconds since 1970, and synchronised whether RTCP has
    synchronised the track (until then the times follow the local clock).
    H.264 frames are NAL units without start code.

    rtsps:// (RTSP over TLS) checks the server's certificate against the
    system's authorities, or those of the PEM file ca, and the URL's host;
    a failed check raises TlsError before any request is sent.  insecure=True
    accepts any certificate (encrypted, but to whoever answers) and warns.

    Failed requests raise RtspError (with .status), TimeoutError,
    ConnectionRefusedError, TlsError or another Error.  Iterate from one thread; the
    other methods may be called from any thread (they are taken one at a
    time).
    """

    def __init__(self, url, transport="udp", timeout=10, *, http_port=None, queue=256,
                 agent="tarpon-python", ca=None, insecure=False):
        kinds = {"udp": 0, "tcp": 1, "http": 2}
        if transport not in kinds:
            raise ValueError("transport must be 'udp', 'tcp' or 'http'")
        self.url, self.transport, self.timeout = url, transport, float(timeout or 0)
        name = agent
        if transport == "http":
            parts = urllib.parse.urlsplit(url)
            if parts.scheme not in ("rtsp", "rtsps") or not parts.hostname:
                raise ValueError(f"{url!r} is not an rtsp:// URL")
            port = http_port or parts.port or 554
            host = parts.hostname if ":" not in parts.hostname else f"[{parts.hostname}]"
            # The library takes the tunnel's port from a name of this form.
            name = f"rtsp://{host}:{port}{parts.path or '/'}"
        if (ca is not None or insecure) and not url.lower().startswith("rtsps://"):
            raise ValueError("ca and insecure apply to rtsps:// URLs only")
        if ca is not None and insecure:
            raise ValueError("ca checks the certificate and insecure does not: give one of them")
        if insecure:
            warnings.warn(f"insecure=True: the certificate of {url} is not checked", stacklevel=2)
        self._native = _tarpon._Client(url, name, kinds[transport], self.timeout, str(ca or ""), bool(insecure),
                                       int(queue))
        self._tracks = None
        self._sdp = None
        self._playing = False
        _open.add(self)

    def describe(self):
        """DESCRIBE: the stream's SDP text (asked once, then remembered)."""
        if self._sdp is None:
            self._sdp = self._client().describe()
        return self._sdp

    @property
    def tracks(self):
        """The stream's tracks, as ClientTrack objects (describes it first if needed)."""
        if self._tracks is None:
            self._tracks = [ClientTrack(i, info) for i, info in enumerate(self._client().tracks())]
        return self._tracks

    def play(self):
        """SETUP every track and PLAY (iteration does it when not done yet)."""
        tracks = self.tracks
        if not self._playing:
            self._client().play()
            self._playing = True
        return tracks

    def frames(self, *, with_truncation=False):
        """The frames as the iteration yields them.

        with_truncation: yield a fifth item, the bytes a frame lost because
        it did not fit the receive buffer (which then grows).
        """
        tracks = self.play()
        native = self._client()
        while True:
            item = native.next_frame(0.25)  # looks for signals every 50 ms meanwhile
            if item is None:
                continue
            if item is False:
                return
            index, data, pts, synchronised, truncated = item
            if with_truncation:
                yield tracks[index], data, pts, synchronised, truncated
            else:
                yield tracks[index], data, pts, synchronised

    def __iter__(self):
        return self.frames()

    @property
    def dropped(self):
        """Frames dropped because the reader fell behind the queue."""
        return self._client().dropped()

    @property
    def end_reason(self):
        """Why the first track ended: TRACK_END_BYE, _CONNECTION or _SILENCE; 0 while none has."""
        return self._client().end_reason()

    def close(self):
        """TEARDOWN (waiting at most the timeout) and stop.  Idempotent; iteration ends."""
        native, self._native = self._native, None
        if native is not None:
            native.close()
        _open.discard(self)

    @property
    def closed(self):
        return self._native is None

    def _client(self):
        native = self._native
        if native is None:
            raise Error("the client is closed")
        return native

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<tarpon.Client {self.url!r} {self.transport}{' closed' if self.closed else ''}>"
