// The words for the module's result codes, and TarponFormatError.
#include "core/ErrorText.h"

#include <cstdio>
#include <cstring>

#include <tarpon/Tarpon.h>

namespace tarpon {

namespace {

// One row of the table below. text points at a string literal, so KnownErrorText can hand it out
// without a copy and nobody frees it.
struct CodeText {
    HRESULT hr;
    const char* text;
};

// Written for a host's user: what happened, and where a host can act on it,
// what to do.  Each text completes "failed: ...".
constexpr CodeText kTexts[] = {
    {S_OK, "no error"},
    {S_FALSE,
        "the call succeeded but did not do what was asked (a Describe that got no description: see "
        "IClientStatus::GetLastResult)"},
    {E_NOTIMPL, "not implemented"},
    {E_NOINTERFACE, "the object does not have the interface asked for"},
    {E_POINTER, "a required pointer is null, or the object is no longer attached to a running manager"},
    {E_FAIL, "an unexpected failure inside the library"},
    {E_UNEXPECTED, "the call came at a moment the object does not expect it"},
    {E_OUTOFMEMORY, "out of memory"},
    {E_INVALIDARG, "an argument is not valid"},
    {CLASS_E_NOAGGREGATION, "the class cannot be aggregated"},
    {CLASS_E_CLASSNOTAVAILABLE, "the module has no class of that identifier"},
    {REGDB_E_CLASSNOTREG, "no class is known by that name"},
    {TARPON_E_NOT_RUNNING, "the manager's loop is not running (call IManager::Run first)"},
    {TARPON_E_CLIENT_BUSY, "the client is still waiting for the answer to another request"},
    {TARPON_E_SEND_ROUTINES_NOT_BOUND,
        "the module cannot start in this process: LIVE555 libraries were loaded ahead of it (link the host with "
        "the module alone, and preload no LIVE555 library)"},
    {TARPON_E_RTSP_STATUS, "the RTSP server refused the request (its status code and reason say why)"},
    {TARPON_E_CONNECTION_REFUSED, "the connection was refused: nothing accepts RTSP connections at that host and port"},
    {TARPON_E_HOST_NOT_FOUND, "the host name in the URL is not known (it does not resolve)"},
    {TARPON_E_CONNECTION_RESET, "the server closed the connection before it answered"},
    {TARPON_E_TIMEOUT, "the server did not answer within the request timeout"},
    {TARPON_E_CANCELLED, "the request was cancelled: the manager was stopped while it waited"},
    {TARPON_E_MALFORMED_URL, "the text is not a URL of the form rtsp://host[:port]/path"},
    {TARPON_E_NOT_RTSP, "the URL is not an rtsp:// URL"},
    {TARPON_E_ADDRESS_IN_USE, "the port is already in use by another server or program"},
    {TARPON_E_PORT_ACCESS_DENIED, "the port may not be opened by this user (ports below 1024 need privileges)"},
};

// HRESULT_FROM_WIN32 of an errno value: 0x8007xxxx with a number below the
// Windows socket codes (which start at 10000).
bool IsErrnoCode(HRESULT hr) {
    const unsigned code = unsigned(hr);
    // The high half must be exactly 0x8007 and the low half a number from 1 to 4095. So 0x8007001C
    // passes with number 28, 0x80070000 fails on the zero, and 0x80072740 fails because 10048 is
    // too large.
    return (code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) != 0 && (code & 0xFFFFu) < 4096;
}

}  // namespace

// Compares whole codes from the top of the table, so if a code stood there twice the upper row
// would win.
const char* KnownErrorText(HRESULT hr) {
    for (const CodeText& entry : kTexts) {
        if (entry.hr == hr) return entry.text;
    }
    return nullptr;
}

// The table is asked before the errno test, and that order matters: E_OUTOFMEMORY (0x8007000E) and
// E_INVALIDARG (0x80070057) also pass IsErrnoCode and would otherwise read as system errors 14 and
// 87.
size_t FormatErrorText(HRESULT hr, char* buffer, size_t size) {
    char system[256];
    const char* text = KnownErrorText(hr);
    int n;
    if (text != nullptr) {
        // snprintf returns the uncut length: "out of memory" with size 7 leaves "out of" in buffer
        // and gives 13. A result of size or more therefore tells the caller that the text was cut.
        n = std::snprintf(buffer, size, "%s", text);
    } else if (IsErrnoCode(hr)) {
        // The GNU strerror_r returns its text, which may not be in system.
        const char* words = strerror_r(int(unsigned(hr) & 0xFFFFu), system, sizeof system);
        n = std::snprintf(buffer, size, "system error: %s", words);
    } else {
        // The cast gives %X the unsigned value it expects; a code of 2 reads "error 0x00000002".
        n = std::snprintf(buffer, size, "error 0x%08X", unsigned(hr));
    }
    // A negative n becomes 0, since converting it to size_t would give a huge length.
    return n < 0 ? 0 : size_t(n);
}

}  // namespace tarpon

TARPON_API UINT TarponFormatError(HRESULT hr, char* buffer, UINT size) {
    char empty[1];
    // Without a usable buffer the call only measures: the one byte takes the terminator and the
    // full length comes back, so a host can allocate that length plus one and call again.
    if (buffer == nullptr || size == 0) return UINT(tarpon::FormatErrorText(hr, empty, sizeof empty));
    return UINT(tarpon::FormatErrorText(hr, buffer, size));
}
