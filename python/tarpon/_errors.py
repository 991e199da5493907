"""Exceptions of the tarpon package, made from the native module's failures."""

import builtins

TIMEOUT = 0x800705B4
CONNECTION_REFUSED = 0x800704C9
HOST_NOT_FOUND = 0x80072AF9
CONNECTION_RESET = 0x80072746
CANCELLED = 0x800704C7
RTSP_STATUS = 0x80040201
NOT_RUNNING = 0x8007139F
ADDRESS_IN_USE = 0x80072740


def format_error(hresult):
    """The library's words for a result code (any code of the module, or a system error)."""
    from . import _tarpon
    return _tarpon.format_error(int(hresult) & 0xFFFFFFFF)


class Error(Exception):
    """A failed call of the library.

    hresult: the library's result code (an unsigned 32-bit number;
    format_error(hresult) gives its words);
    status: the RTSP status of the server's answer, or None when no answer came;
    reason: the answer's reason phrase, or the library's own words.
    """

    def __init__(self, message, hresult=0, status=None, reason=""):
        super().__init__(message)
        self.hresult = hresult
        self.status = status
        self.reason = reason


class RtspError(Error):
    """The server answered with a status other than 2xx (see .status)."""


class TimeoutError(Error, builtins.TimeoutError):
    """No answer within the client's timeout."""


class ConnectionError(Error, builtins.ConnectionError):
    """The connection could not be made, or was closed or reset before an answer."""


class ConnectionRefusedError(ConnectionError, builtins.ConnectionRefusedError):
    """Nobody accepts connections at the URL's host and port."""


class AddressInUseError(Error, builtins.OSError):
    """A Server's port is already in use by another server or program."""


def from_native(message, hresult, status, reason):
    """The exception for a native failure (called by the native module)."""
    status = status or None
    if status is not None or hresult == RTSP_STATUS:
        return RtspError(message, hresult, status, reason)
    if hresult == TIMEOUT:
        return TimeoutError(message, hresult, None, reason)
    if hresult == CONNECTION_REFUSED:
        return ConnectionRefusedError(message, hresult, None, reason)
    if hresult == ADDRESS_IN_USE:
        return AddressInUseError(message, hresult, None, reason)
    if hresult in (HOST_NOT_FOUND, CONNECTION_RESET):
        return ConnectionError(message, hresult, None, reason)
    return Error(message, hresult, None, reason)
