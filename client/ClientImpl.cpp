#include "ClientImpl.h"

#include <cerrno>

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>

#include "../core/DebugPrintf.h"
#include "../core/ManagerImpl.h"
#include "../core/Marshal.h"
#include "../platform/Bstr.h"
#include "MediaSessionImpl.h"
#include "MediaSubsessionImpl.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ClientImpl";

// Keeps nothing alive: CClient's destructor waits until it has run.
void CloseRTSPClient(void* context) { Medium::close(static_cast<CMyRTSPClient*>(context)); }

MediaSubsession& LibraryTrackOf(IMediaSubsession* subsession) {
    CMediaSubsession* impl = ImplementationOf<CMediaSubsession>(subsession);
    MediaSubsession* track = impl->LibraryTrack();
    CHECK_POINTER(track);
    return *track;
}

MediaSession& LibrarySessionOf(IMediaSession* session) {
    CMediaSession* impl = ImplementationOf<CMediaSession>(session);
    MediaSession* library = impl->LibrarySession();
    CHECK_POINTER(library);
    return *library;
}

}  // namespace

USHORT TunnelPortFromName(const char* name) {
    if (name == nullptr) return 0;
    enum class State { Scheme, FirstSlash, SecondSlash, Host, Port } state = State::Scheme;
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
            break;
        case State::Port:
            if (c == '/') return static_cast<USHORT>(port);
            if (c < '0' || c > '9') return 0;
            port = (port * 10 + unsigned(c - '0')) & 0xFFFFu;
            break;
        }
    }
    return 0;
}

// ---- CMyRTSPClient ----

CMyRTSPClient::CMyRTSPClient(UsageEnvironment& env, const char* applicationName, portNumBits tunnelOverHTTPPortNum)
    : RTSPClient(env, nullptr, 0, applicationName, tunnelOverHTTPPortNum, -1), mTunnelPort(tunnelOverHTTPPortNum) {}

CMyRTSPClient::~CMyRTSPClient() = default;

void CMyRTSPClient::OnResponse(RTSPClient* client, int resultCode, char* resultString) {
    auto* self = static_cast<CMyRTSPClient*>(client);
    delete[] self->mAnswer.text;
    self->mAnswer.code = resultCode;
    self->mAnswer.text = resultString;
    self->mAnswered = 1;
}

void CMyRTSPClient::BeginRequest() {
    delete[] mAnswer.text;
    mAnswer = Answer{};
    mAnswered = 0;
}

CMyRTSPClient::Answer CMyRTSPClient::WaitForAnswer() {
    // The handler may already have run inside the send (a request that could
    // not be sent is answered at once); doEventLoop then returns at once.
    mWaiting = true;
    envir().taskScheduler().doEventLoop(&mAnswered);
    mWaiting = false;
    // The wait also ends when the manager is being stopped.
    if (mAnswered == 0) {
        delete[] mAnswer.text;
        mAnswer = Answer{};
        mAnswer.code = -ECANCELED;
    }
    Answer answer = mAnswer;
    mAnswer = Answer{};
    return answer;
}

CMyRTSPClient::Answer CMyRTSPClient::Describe() {
    BeginRequest();
    sendDescribeCommand(&OnResponse);
    return WaitForAnswer();
}

CMyRTSPClient::Answer CMyRTSPClient::Setup(MediaSubsession& subsession, bool streamUsingTCP) {
    BeginRequest();
    sendSetupCommand(subsession, &OnResponse, False, streamUsingTCP || TunnelsOverHTTP() ? True : False, False);
    return WaitForAnswer();
}

CMyRTSPClient::Answer CMyRTSPClient::Play(MediaSession& session) {
    BeginRequest();
    sendPlayCommand(session, &OnResponse, 0.0, -1.0, 1.0f);
    return WaitForAnswer();
}

CMyRTSPClient::Answer CMyRTSPClient::SetParameter(MediaSession& session, const char* name, const char* value) {
    BeginRequest();
    sendSetParameterCommand(session, &OnResponse, name, value);
    return WaitForAnswer();
}

// The library strips the parameter name from the front of a 2xx body, but
// when the body does not begin with the name it hands back the whole body, and
// the two cases can no longer be told apart.  So the request is built here,
// exactly as sendGetParameterCommand builds it, and its body is swapped for a
// bare CR LF whenever it is not on the wire (see sendRequest): the library
// then strips nothing and we see the body as the server sent it.
CMyRTSPClient::Answer CMyRTSPClient::GetParameter(MediaSession& session, const char* name) {
    BeginRequest();
    mRawGetParameterBody = name == nullptr ? std::string() : std::string(name) + "\r\n";
    mRawGetParameter = new RequestRecord(++fCSeq, "GET_PARAMETER", &OnResponse, &session, nullptr, False, 0.0, 0.0,
                                         0.0f, mRawGetParameterBody.c_str());
    sendRequest(mRawGetParameter);
    Answer answer = WaitForAnswer();
    // The library has deleted the record by now; forget its address before a
    // later record can reuse it.
    mRawGetParameter = nullptr;
    return answer;
}

unsigned CMyRTSPClient::sendRequest(RequestRecord* request) {
    if (request != mRawGetParameter || mRawGetParameterBody.size() < 2) return RTSPClient::sendRequest(request);
    // The same record is sent again after a connection or tunnel is opened and
    // after an authentication challenge: each time with its real body.
    char* body = request->contentStr();
    std::memcpy(body, mRawGetParameterBody.c_str(), mRawGetParameterBody.size() + 1);
    const unsigned cseq = RTSPClient::sendRequest(request);
    // An answered request (a failed send is answered at once) is gone.
    if (!mAnswered) std::memcpy(body, "\r\n", 3);
    return cseq;
}

// ---- CClient ----

void CClient::Initialize(CManager* manager, CMyUsageEnvironment* environment, BSTR name, LONG tunnelOverHTTP) {
    const NarrowString applicationName = NarrowFromBstr(name);
    const USHORT tunnelPort = tunnelOverHTTP != 0 ? TunnelPortFromName(applicationName.CStr()) : 0;
    mRTSPClient = new (std::nothrow) CMyRTSPClient(*environment, applicationName.CStr(), tunnelPort);
    mManager = manager;
}

CClient::~CClient() {
    if (mRTSPClient != nullptr) {
        mManager->RunOnLoop(&CloseRTSPClient, mRTSPClient);
        mRTSPClient = nullptr;
    }
}

CMyRTSPClient& CClient::ReadyClient() {
    CHECK_POINTER(mRTSPClient);
    CHECK_HR(mRTSPClient->Waiting() ? kClientBusy : S_OK);
    return *mRTSPClient;
}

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
    try {
        CHECK_POINTER(ret);
        CMyRTSPClient& rtspClient = ReadyClient();
        const NarrowString narrowUrl = NarrowFromBstr(url);
        rtspClient.SetURL(narrowUrl.IsNull() ? "" : narrowUrl.CStr());
        CMyRTSPClient::Answer answer = rtspClient.Describe();
        std::unique_ptr<char[]> sdp(answer.text);
        // The reason stays in the environment's result message.
        if (answer.code != 0 || sdp == nullptr) return S_FALSE;
        BSTR text = BstrFromNarrow(sdp.get());
        if (text == nullptr) return E_OUTOFMEMORY;
        *ret = text;
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CClient::SetupMediaSubsessionImpl(IMediaSubsession* subsession, LONG streamUsingTCP) {
    try {
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSubsession& track = LibraryTrackOf(subsession);
        CMyRTSPClient::Answer answer = rtspClient.Setup(track, streamUsingTCP != 0);
        delete[] answer.text;
        if (answer.code != 0) {
            DebugPrintf("CClient::SetupMediaSubsession error: failed to setup for %s %s, %s\n", track.mediumName(),
                        track.codecName(), rtspClient.envir().getResultMsg());
            CHECK_HR(E_FAIL);
        }
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CClient::PlayMediaSessionImpl(IMediaSession* session) {
    try {
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        CMyRTSPClient::Answer answer = rtspClient.Play(library);
        delete[] answer.text;
        if (answer.code != 0) {
            const char* name = library.sessionName();
            DebugPrintf("CClient::PlayMediaSession error: failed to play %s\n", name != nullptr ? name : "");
            CHECK_HR(E_FAIL);
        }
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CClient::TeardownMediaSessionImpl(IMediaSession* session) {
    try {
        CHECK_POINTER(mRTSPClient);
        MediaSession& library = LibrarySessionOf(session);
        // No handler: the library consumes the answer whenever it comes, and a
        // lost connection is nothing to report.
        mRTSPClient->sendTeardownCommand(library, nullptr);
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CClient::SetMediaSessionParameterImpl(IMediaSession* session, BSTR name, BSTR value) {
    try {
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        const NarrowString narrowName = NarrowFromBstr(name);
        const NarrowString narrowValue = NarrowFromBstr(value);
        CMyRTSPClient::Answer answer =
            rtspClient.SetParameter(library, narrowName.Text().c_str(), narrowValue.Text().c_str());
        delete[] answer.text;
        return answer.code == 0 ? S_OK : S_FALSE;
    } catch (const ComError& e) {
        return e.Hr();
    }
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
    if (std::strlen(body) < nameLength || strncasecmp(body, name, nameLength) != 0) return std::string();
    const char* p = body + nameLength;
    if (*p == ':') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

HRESULT CClient::GetMediaSessionParameterImpl(IMediaSession* session, BSTR name, BSTR* value) {
    try {
        CHECK_POINTER(mRTSPClient);
        CHECK_POINTER(value);
        CMyRTSPClient& rtspClient = ReadyClient();
        MediaSession& library = LibrarySessionOf(session);
        const NarrowString narrowName = NarrowFromBstr(name);
        CMyRTSPClient::Answer answer = rtspClient.GetParameter(library, narrowName.CStr());
        std::unique_ptr<char[]> text(answer.text);
        BSTR result = nullptr;
        if (answer.code == 0) {
            const std::string parsed = ParameterValueFromBody(narrowName.CStr(), text.get());
            result = BstrFromNarrow(text == nullptr ? nullptr : parsed.c_str());
            if (result == nullptr && text != nullptr) return E_OUTOFMEMORY;
        } else {
            result = BstrFromNarrow(text.get());
            if (result == nullptr && text != nullptr) return E_OUTOFMEMORY;
        }
        *value = result;
        return answer.code == 0 ? S_OK : S_FALSE;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

}  // namespace tarpon
