"""Type stubs of the tarpon package (see the docstrings in __init__.py for threads and behaviour)."""
import builtins
from typing import Any, Callable, Dict, Iterator, List, Literal, Mapping, Optional, Sequence, Tuple, Union, overload

# Any object with the buffer protocol: bytes, bytearray, memoryview, a
# C-contiguous numpy array (collections.abc.Buffer from Python 3.12).
Buffer = Any

def set_debug_lines(shown: bool) -> None: ...

TRACK_END_BYE: int
TRACK_END_CONNECTION: int
TRACK_END_SILENCE: int
TRACK_END_TEARDOWN: int

class Error(Exception):
    hresult: int
    status: Optional[int]
    reason: str
    def __init__(self, message: str, hresult: int = ..., status: Optional[int] = ..., reason: str = ...) -> None: ...

class RtspError(Error): ...
class TimeoutError(Error, builtins.TimeoutError): ...
class ConnectionError(Error, builtins.ConnectionError): ...
class ConnectionRefusedError(ConnectionError, builtins.ConnectionRefusedError): ...
class AddressInUseError(Error, builtins.OSError): ...

def format_error(hresult: int) -> str: ...

class _Track:
    # Any thread; the GIL is released while the buffer is copied.
    def add_frame(self, buffer: Buffer, pts: Optional[float] = None) -> None: ...
    @property
    def source_info(self) -> Dict[str, int]: ...

class H264(_Track):
    width: int
    height: int
    def __init__(self, width: int, height: int, *, max_queued: int = 0, bitrate_kbps: int = 4000,
                 first_port: int = 0, start: Literal["keyframe", "oldest"] = "keyframe") -> None: ...

class H265(_Track):
    width: int
    height: int
    def __init__(self, width: int, height: int, *, max_queued: int = 0, bitrate_kbps: int = 4000,
                 first_port: int = 0, start: Literal["keyframe", "oldest"] = "keyframe") -> None: ...

class AAC(_Track):
    sample_rate: int
    channels: int
    def __init__(self, sample_rate: int, channels: int, config: Optional[Buffer] = None, *, max_queued: int = 0,
                 bitrate_kbps: int = 128, first_port: int = 0,
                 start: Literal["keyframe", "oldest"] = "keyframe") -> None: ...

class Stream:
    server: Server
    name: str
    tracks: List[_Track]
    def url(self, host: str = "127.0.0.1") -> str: ...

ViewerCallback = Callable[[str, str, str], Any]  # (stream name, user, address), on the "tarpon-events" thread

class Push:
    name: str
    user: str
    address: str
    tracks: List[ClientTrack]
    def frames(self, *, with_truncation: bool = False) -> Iterator[Tuple[Any, ...]]: ...
    def __iter__(self) -> Iterator[Tuple[ClientTrack, memoryview, float, bool]]: ...
    @property
    def dropped(self) -> int: ...
    @property
    def end_reason(self) -> int: ...

AnnounceCallback = Callable[[Push], Any]  # on a thread of its own per push

class Server:
    port: int
    http_port: Optional[int]
    on_join: Optional[ViewerCallback]
    on_leave: Optional[ViewerCallback]
    on_announce: Optional[AnnounceCallback]
    streams: Dict[str, Stream]
    def __init__(self, port: int = 8554, users: Optional[Mapping[str, str]] = None, http_port: Optional[int] = None,
                 *, realm: str = "Tarpon", accept_push: bool = False, on_announce: Optional[AnnounceCallback] = None,
                 republish: bool = True, publishers: Sequence[str] = (), push_queue: int = 256) -> None: ...
    def publish(self, name: str, tracks: Sequence[_Track], *, info: str = "", description: str = "") -> Stream: ...
    def url(self, name: str, host: str = "127.0.0.1") -> str: ...
    @property
    def connection_count(self) -> int: ...
    def set_max_connections(self, count: int) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Server: ...
    def __exit__(self, *exc: object) -> None: ...

class ClientTrack:
    index: int
    medium: str
    codec: str
    clock_rate: int
    channels: int
    width: int
    height: int
    fps: int
    fmtp: Dict[str, str]

Frame = Tuple[ClientTrack, memoryview, float, bool]

class Client:
    url: str
    transport: str
    timeout: float
    def __init__(self, url: str, transport: Literal["udp", "tcp", "http"] = "udp", timeout: Optional[float] = 10,
                 *, http_port: Optional[int] = None, queue: int = 256, agent: str = "tarpon-python") -> None: ...
    def describe(self) -> str: ...
    @property
    def tracks(self) -> List[ClientTrack]: ...
    def play(self) -> List[ClientTrack]: ...
    @overload
    def frames(self) -> Iterator[Frame]: ...
    @overload
    def frames(self, *, with_truncation: bool) -> Iterator[Union[Frame, Tuple[ClientTrack, memoryview, float, bool, int]]]: ...
    def __iter__(self) -> Iterator[Frame]: ...
    @property
    def dropped(self) -> int: ...
    @property
    def end_reason(self) -> int: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Client: ...
    def __exit__(self, *exc: object) -> None: ...
