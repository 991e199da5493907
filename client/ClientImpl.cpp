// The host's RTSP client: marshalled requests over the library client, and what they came to.
#include "client/ClientImpl.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/DebugPrintf.h"
#include "core/Loop.h"
#include "core/Marshal.h"
#include "core/MyTaskScheduler.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"
#include "receiving/MediaSessionImpl.h"
#include "receiving/MediaSubsessionImpl.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ClientImpl";

// Keeps nothing alive: CClient's destructor waits until it has run.
void CloseRTSPClient(void* context) { Medium::close(static_cast<CMyRTSPClient*>(context)); }

// The returned reference belongs to the library and is borrowed for the current request. The check
// turns down a subsession object that no longer has, or never had, a library track behind it,
// before a request is built on a null pointer.
MediaSubsession& LibraryTrackOf(IMediaSubsession* subsession) {
    CMediaSubsession* impl = ImplementationOf<CMediaSubsession>(subsession);
    MediaSubsession* track = impl->LibraryTrack();
    CHECK_POINTER(track);
    return *track;
}

// The same step for sessions: the wrapper object may exist without a library session, and the
// check stops the request before anything is sent.
MediaSession& LibrarySessionOf(IMediaSession* session) {
    CMediaSession* impl = ImplementationOf<CMediaSession>(session);
    MediaSession* library = impl->LibrarySession();
    CHECK_POINTER(library);
    return *library;
}

// Why a URL cannot be asked for at all, judged by its text: S_OK when it
// has the form rtsp://host[:port][/...] (or rtsps://), TARPON_E_NOT_RTSP
// for a URL of another scheme, TARPON_E_MALFORMED_URL for anything else.
HRESULT UrlFormProblem(const char* url) {
    // A null URL, one without "://" and one with nothing before it ("://cam") all count as
    // malformed. The scheme is then everything up to the separator.
    const char* separator = url != nullptr ? std::strstr(url, "://") : nullptr;
    if (separator == nullptr || separator == url) return TARPON_E_MALFORMED_URL;
    for (const char* p = url; p < separator; ++p) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the cast.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return TARPON_E_MALFORMED_URL;
    }
    const std::string scheme(url, separator);
    if (strcasecmp(scheme.c_str(), "rtsp") != 0 && strcasecmp(scheme.c_str(), "rtsps") != 0) {
        return TARPON_E_NOT_RTSP;
    }
    // Skips the three characters of "://" and keeps the text up to the next slash, or all of it
    // when there is none.
    std::string authority(separator + 3);
    authority = authority.substr(0, authority.find('/'));
    // User information ends at the last '@' of the authority, so a password may hold an '@'
    // itself: "me:a@b@cam:554" leaves "cam:554".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string port;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only behind the
    // closing bracket. In "[::1]:554" the bracket closes at index 4, the colon is at 5 and the
    // port text starts at 6. An empty "[]" is malformed, as is anything but a colon after the
    // bracket.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1) return TARPON_E_MALFORMED_URL;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return TARPON_E_MALFORMED_URL;
            port = authority.substr(close + 2);
            if (port.empty()) return TARPON_E_MALFORMED_URL;
        }
    } else {
        // Without brackets the first colon starts the port: "cam:554" gives "554". An IPv6 address
        // written without brackets, such as "fe80::1", leaves ":1" as its port and fails the digit
        // check below.
        const size_t colon = authority.find(':');
        if (colon == 0 || authority.empty()) return TARPON_E_MALFORMED_URL;
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return TARPON_E_MALFORMED_URL;
        }
    }
    // An empty port gets this far only when no colon was written, and the loop then has nothing to
    // reject. The check is for digits alone, not for the range of the number.
    for (char c : port) {
        if (c < '0' || c > '9') return TARPON_E_MALFORMED_URL;
    }
    return S_OK;
}

// Whether the library can find an address for the host of url (a URL of
// the right form): the same lookup that its connection makes.
bool CanReachHostOf(RTSPClient& client, const char* url) {
    // Both start as null so that the deletes below are harmless when parsing ends before it has
    // allocated either. The caller owns these strings; only the verdict of the parse is wanted
    // here.
    char* user = nullptr;
    char* password = nullptr;
    NetAddress address;
    portNumBits port = 0;
    const bool parsed = client.parseRTSPURL(url, user, password, address, port);
    delete[] user;
    delete[] password;
    return parsed;
}

// The reason phrase in a library result text of an error answer: the text
// after the status code and its blanks.
std::string ReasonPhrase(const char* resultText) {
    // Works on a copy, so the caller may free the library's text afterwards. "404 Not Found"
    // followed by CR LF becomes "Not Found"; null gives an empty string.
    if (resultText == nullptr) return std::string();
    const char* p = resultText;
    while (*p >= '0' && *p <= '9') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    std::string reason(p);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    return reason;
}

}  // namespace

USHORT TunnelPortFromName(const char* name) {
    if (name == nullptr) return 0;
    enum class State { Scheme, FirstSlash, SecondSlash, Host, BracketedHost, Port } state = State::Scheme;
    // Reduced modulo 2^16 as the digits come: the low 16 bits of the written
    // value, without overflow however many digits there are.
    unsigned port = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        switch (state) {
            case State::Scheme:
                if (c == ':') state = State::FirstSlash;
                break;
            case State::FirstSlash:
                if (c == '/') state = State::SecondSlash;
                break;
            case State::SecondSlash:
                if (c == '/') state = State::Host;
                break;
            case State::Host:
                if (c == '/') return 0;
                if (c == ':') state = State::Port;
                // An IPv6 address in brackets: its colons are not the port's.
                if (c == '[') state = State::BracketedHost;
                break;
            case State::BracketedHost:
                // Back to Host rather than Port, because the port is optional after the bracket: a
                // colon must still follow to start it, and a slash ends the search with 0.
                if (c == ']') state = State::Host;
                break;
            case State::Port:
                if (c == '/') return static_cast<USHORT>(port);
                if (c < '0' || c > '9') return 0;
                // For "65537" the value runs 6, 65, 655, 6553 and then 65537, which the mask
                // reduces to 1.
                port = (port * 10 + unsigned(c - '0')) & 0xFFFFu;
                break;
        }
    }
    return 0;
}

// ---- CClient ----

void CClient::Initialize(CLoop* loop, CMyUsageEnvironment* environment, BSTR name, LONG tunnelOverHTTP) {
    const NarrowString applicationName = NarrowFromBstr(name);
    // The application name doubles as the place where the tunnel's port is written. Port 0 tells
    // the library client not to tunnel, so a name without a usable port gives a plain connection
    // even when tunnelling was asked for.
    const USHORT tunnelPort = tunnelOverHTTP != 0 ? TunnelPortFromName(applicationName.CStr()) : 0;
    // Out of memory here (the client or its connection link) fails
    // CreateClient with E_OUTOFMEMORY at the factory's boundary: a client
    // without its library client is never handed out.
    auto link = std::make_shared<CRtspConnectionLink>();
    // If this throws, mRTSPClient stays unset and the destructor has nothing to close.
    mRTSPClient = new CMyRTSPClient(*environment, *loop, applicationName.CStr(), tunnelPort, std::move(link));
    mLoop = loop;
}

CClient::~CClient() {
    if (mRTSPClient != nullptr) {
        // The library client is closed through the loop rather than directly, as the last
        // reference may be released on another thread. A client whose Initialize failed has none
        // and skips this.
        RunClose(mLoop.Get(), &CloseRTSPClient, mRTSPClient);
        mRTSPClient = nullptr;
    }
}

// Keeps what GetLastResult will report. It copies the texts it needs out of the answer, so callers
// must run it before they free answer.text, and before anything else overwrites the environment's
// result message.
void CClient::Record(const CMyRTSPClient::Answer& answer) {
    mLastOutcome = answer.outcome;
    // A positive code is the server's own status, such as 404. Success carries code 0 and is
    // reported as 200; a request that failed without a status from the server is reported as 0.
    mLastStatus = answer.code > 0 ? answer.code : answer.outcome == S_OK ? 200 : 0;
    mHasLastReason = answer.outcome != S_OK;
    if (answer.code > 0) {
        mLastReason = ReasonPhrase(answer.text);
    } else if (mHasLastReason) {
        // The most specific text wins: the note, then the answer's text, then whatever the
        // environment last recorded.
        const char* message = answer.note != nullptr   ? answer.note
                              : answer.text != nullptr ? answer.text
                                                       : mRTSPClient->envir().getResultMsg();
        mLastReason = message != nullptr ? message : "";
        while (!mLastReason.empty() && (mLastReason.back() == '\n' || mLastReason.back() == '\r')) {
            mLastReason.pop_back();
        }
    } else {
        mLastReason.clear();
    }
}

// Gate for requests that wait for their answer: one at a time per client. A second one arriving
// while the first still waits is refused with kClientBusy. The function returns a reference, so a
// failed check leaves through the Guard of the calling method.
CMyRTSPClient& CClient::ReadyClient() {
    CHECK_POINTER(mRTSPClient);
    CHECK_HR(mRTSPClient->Waiting() ? kClientBusy : S_OK);
    return *mRTSPClient;
}

// The public methods do no work themselves. MarshalCall carries the arguments to the matching Impl
// method, which runs on the loop thread, where the library client and the mLast fields may be
// touched without a lock.
HRESULT CClient::Describe(BSTR url, BSTR* ret) { return MarshalCall(this, &CClient::DescribeImpl, url, ret); }

HRESULT CClient::SetupMediaSubsession(IMediaSubsession* subsession, LONG streamUsingTCP) {
    return MarshalCall(this, &CClient::SetupMediaSubsessionImpl, subsession, streamUsingTCP);
}

HRESULT CClient::PlayMediaSession(IMediaSession* session) {
    return MarshalCall(this, &CClient::PlayMediaSessionImpl, session);
}

HRESULT CClient::TeardownMediaSession(IMediaSession* session) {
    return MarshalCall(this, &CClient::TeardownMediaSessionImpl, session);
}

HRESULT CClient::SetMediaSessionParameter(IMediaSession* session, BSTR name, BSTR value) {
    return MarshalCall(this, &CClient::SetMediaSessionParameterImpl, session, name, value);
}

HRESULT CClient::GetMediaSessionParameter(IMediaSession* session, BSTR name, BSTR* value) {
    return MarshalCall(this, &CClient::GetMediaSessionParameterImpl, session, name, value);
}

HRESULT CClient::DescribeImpl(BSTR url, BSTR* ret) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::DescribeImpl", [&]() -> HRESULT {
        CHECK_POINTER(ret);
        CMyRTSPClient& rtspClient = ReadyClient();
        const NarrowString narrowUrl = NarrowFromBstr(url);
        // A null URL is passed on as an empty one, since the library expects a string. The request
        // then fails and UrlFormProblem, which does accept null, names the cause.
        rtspClient.SetURL(narrowUrl.IsNull() ? "" : narrowUrl.CStr());
        CMyRTSPClient::Answer answer = rtspClient.Describe();
        // Owns the answer's text on every way out. answer.text still points to it, so Record below
        // can read it.
        std::unique_ptr<char[]> sdp(answer.text);
        if (answer.code < 0) {
            // The library says little about a URL it could not use; its text
            // and the library's own reading of it tell the cases apart.
            const HRESULT form = UrlFormProblem(narrowUrl.CStr());
            // The form is tested first because it needs no lookup. Only a well-formed URL goes on
            // to CanReachHostOf, which may have to ask the resolver.
            if (form != S_OK) {
                answer.outcome = form;
            } else if (answer.note != nullptr && !CanReachHostOf(rtspClient, narrowUrl.CStr())) {
                answer.outcome = TARPON_E_HOST_NOT_FOUND;
                // With the note gone, Record takes the reason from the answer's text or the
                // environment's message instead.
                answer.note = nullptr;
            }
        }
        Record(answer);
        if (!answer.Answered()) return answer.outcome;
        // The reason stays in the environment's result message.
        if (answer.code != 0 || sdp == nullptr) return S_FALSE;
        // From here on the server has described the stream. The string is made before *ret is
        // written, so the caller's variable is left alone when memory runs out, as it is on the
        // earlier returns.
        BSTR text = BstrFromNarrow(sdp.get());
        if (text == nullptr) return E_OUTOFMEMORY;
        *ret = text;
        return S_OK;
    });
}

HRESULT CClient::SetupMediaSubsessionImpl(IMediaSubsession* subsession, LONG streamUsingTCP) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::SetupMediaSubsessionImpl", [&]() -> HRESULT {
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSubsession& track = LibraryTrackOf(subsession);
        CMediaSubsession* trackObject = ImplementationOf<CMediaSubsession>(subsession);
        CMyRTSPClient::Answer answer = rtspClient.Setup(track, streamUsingTCP != 0);
        Record(answer);
        // Only a track that was really set up gets the connection link, which it shares with this
        // client.
        if (answer.Succeeded()) trackObject->SetConnection(rtspClient.ConnectionLink());
        delete[] answer.text;
        if (!answer.Succeeded()) {
            DebugPrintf("CClient::SetupMediaSubsession error: failed to setup for %s %s, %s\n", track.mediumName(),
                track.codecName(), rtspClient.envir().getResultMsg());
            // A refusal by the server becomes E_FAIL, whatever its status; a request that got no
            // answer keeps its own outcome. For a 461, the caller sees E_FAIL here and finds 461
            // through GetLastResult.
            CHECK_HR(answer.Answered() ? E_FAIL : answer.outcome);
        }
        return S_OK;
    });
}

HRESULT CClient::PlayMediaSessionImpl(IMediaSession* session) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::PlayMediaSessionImpl", [&]() -> HRESULT {
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        CMyRTSPClient::Answer answer = rtspClient.Play(library);
        Record(answer);
        // Record has copied what it needs, so the text can go before the result is judged; the
        // code below uses only the outcome and the session's name.
        delete[] answer.text;
        if (!answer.Succeeded()) {
            const char* name = library.sessionName();
            DebugPrintf("CClient::PlayMediaSession error: failed to play %s\n", name != nullptr ? name : "");
            CHECK_HR(answer.Answered() ? E_FAIL : answer.outcome);
        }
        return S_OK;
    });
}

HRESULT CClient::TeardownMediaSessionImpl(IMediaSession* session) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::TeardownMediaSessionImpl", [&]() -> HRESULT {
        // Checks the pointer instead of calling ReadyClient, because nothing is waited for: a
        // teardown can be sent while another request is still pending. It records nothing, so
        // GetLastResult keeps telling of the request before it.
        CHECK_POINTER(mRTSPClient);
        MediaSession& library = LibrarySessionOf(session);
        // No handler: the library consumes the answer whenever it comes, and a
        // lost connection is nothing to report.
        mRTSPClient->sendTeardownCommand(library, nullptr);
        return S_OK;
    });
}

HRESULT CClient::SetMediaSessionParameterImpl(IMediaSession* session, BSTR name, BSTR value) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::SetMediaSessionParameterImpl", [&]() -> HRESULT {
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        const NarrowString narrowName = NarrowFromBstr(name);
        const NarrowString narrowValue = NarrowFromBstr(value);
        // Text().c_str() hands the library a string in both places, never a null pointer.
        // GetMediaSessionParameterImpl uses CStr() instead, where null has a meaning of its own.
        CMyRTSPClient::Answer answer =
            rtspClient.SetParameter(library, narrowName.Text().c_str(), narrowValue.Text().c_str());
        Record(answer);
        delete[] answer.text;
        if (!answer.Answered()) return answer.outcome;
        // A server that refuses the parameter is no error of the call: it gives S_FALSE, with the
        // status kept for GetLastResult. Play and Setup report the same case as E_FAIL.
        return answer.Succeeded() ? S_OK : S_FALSE;
    });
}

namespace {

// The value in a GET_PARAMETER body (trailing CR and LF already removed): the
// text after the name, one optional ':' and any blanks and tabs, when the
// body begins with the name (in any case); otherwise nothing.  With no name
// the whole body is the value; an empty name is a name, which every body
// begins with.
std::string ParameterValueFromBody(const char* name, const char* body) {
    if (body == nullptr) return std::string();
    if (name == nullptr) return body;
    const size_t nameLength = std::strlen(name);
    // The length test comes first, so a body shorter than the name yields nothing. With name
    // "Volume", the body "volume: 7" matches despite its case, and skipping the colon and the
    // blank leaves "7".
    if (std::strlen(body) < nameLength || strncasecmp(body, name, nameLength) != 0) return std::string();
    const char* p = body + nameLength;
    if (*p == ':') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

HRESULT CClient::GetMediaSessionParameterImpl(IMediaSession* session, BSTR name, BSTR* value) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::GetMediaSessionParameterImpl", [&]() -> HRESULT {
        // ReadyClient would check this pointer too, but only together with the busy test. Checked
        // here, null pointers are reported ahead of a busy client.
        CHECK_POINTER(mRTSPClient);
        CHECK_POINTER(value);
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        const NarrowString narrowName = NarrowFromBstr(name);
        // A null name stays null, which asks for no particular parameter; ParameterValueFromBody
        // then returns the whole body.
        CMyRTSPClient::Answer answer = rtspClient.GetParameter(library, narrowName.CStr());
        Record(answer);
        std::unique_ptr<char[]> text(answer.text);
        if (!answer.Answered()) return answer.outcome;
        BSTR result = nullptr;
        if (answer.code == 0) {
            const std::string parsed = ParameterValueFromBody(narrowName.CStr(), text.get());
            // Tells a missing body from an empty value: without a body the caller gets a null
            // string and S_OK, while a body that does not begin with the name gives an empty
            // string.
            result = BstrFromNarrow(text == nullptr ? nullptr : parsed.c_str());
            if (result == nullptr && text != nullptr) return E_OUTOFMEMORY;
        } else {
            // On a refusal the text is handed over unparsed beside S_FALSE, so the caller owns a
            // string to free in this case as well.
            result = BstrFromNarrow(text.get());
            if (result == nullptr && text != nullptr) return E_OUTOFMEMORY;
        }
        *value = result;
        return answer.code == 0 ? S_OK : S_FALSE;
    });
}

// ---- IClientStatus ----

HRESULT CClient::GetLastResult(HRESULT* outcome, LONG* statusCode, BSTR* reasonPhrase) {
    return MarshalCall(this, &CClient::GetLastResultImpl, outcome, statusCode, reasonPhrase);
}

HRESULT CClient::put_RequestTimeout(ULONG milliseconds) {
    return MarshalCall(this, &CClient::PutRequestTimeoutImpl, milliseconds);
}

HRESULT CClient::get_RequestTimeout(ULONG* milliseconds) {
    return MarshalCall(this, &CClient::GetRequestTimeoutImpl, milliseconds);
}

HRESULT CClient::TeardownMediaSessionAndWait(IMediaSession* session) {
    return MarshalCall(this, &CClient::TeardownMediaSessionAndWaitImpl, session);
}

HRESULT CClient::GetLastResultImpl(HRESULT* outcome, LONG* statusCode, BSTR* reasonPhrase) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::GetLastResultImpl", [&]() -> HRESULT {
        // No busy test here: the fields can be read while a request waits, and then still describe
        // the one recorded before it.
        CHECK_POINTER(mRTSPClient);
        BSTR reason = nullptr;
        // The only step that can fail comes before the first output is written, so the caller gets
        // the whole result or none of it. After a success there is no reason, and the caller
        // receives null. Any of the three pointers may be null.
        if (reasonPhrase != nullptr && mHasLastReason) {
            reason = BstrFromNarrow(mLastReason.c_str());
            if (reason == nullptr) return E_OUTOFMEMORY;
        }
        if (outcome != nullptr) *outcome = mLastOutcome;
        if (statusCode != nullptr) *statusCode = mLastStatus;
        if (reasonPhrase != nullptr) *reasonPhrase = reason;
        return S_OK;
    });
}

HRESULT CClient::PutRequestTimeoutImpl(ULONG milliseconds) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::PutRequestTimeoutImpl", [&]() -> HRESULT {
        CHECK_POINTER(mRTSPClient);
        // Kept in the caller's unit, so that get_RequestTimeout returns exactly what was set.
        mRequestTimeout = milliseconds;
        // Widened before the multiplication: 5000 ms becomes 5000000, and even the largest ULONG
        // times 1000 fits in 64 bits, where 32 bits would overflow from 4294968 ms on.
        mRTSPClient->SetTimeout(int64_t(milliseconds) * 1000);
        return S_OK;
    });
}

HRESULT CClient::GetRequestTimeoutImpl(ULONG* milliseconds) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::GetRequestTimeoutImpl", [&]() -> HRESULT {
        CHECK_POINTER(mRTSPClient);
        CHECK_POINTER(milliseconds);
        *milliseconds = mRequestTimeout;
        return S_OK;
    });
}

HRESULT CClient::TeardownMediaSessionAndWaitImpl(IMediaSession* session) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CClient::TeardownMediaSessionAndWaitImpl", [&]() -> HRESULT {
        // Unlike TeardownMediaSession, this one waits for the server's answer, so it needs a
        // client that is not busy and replaces the last result. A refusal gives S_FALSE; no answer
        // at all gives the failure itself.
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        CMyRTSPClient::Answer answer = rtspClient.Teardown(library);
        Record(answer);
        delete[] answer.text;
        if (!answer.Answered()) return answer.outcome;
        return answer.Succeeded() ? S_OK : S_FALSE;
    });
}

}  // namespace tarpon
