// The LIVE555 client behind a CClient: one request at a time, waited for.
#include "client/MyRTSPClient.h"

#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/ComError.h"
#include "core/Loop.h"

namespace tarpon {

namespace {

// The library's handler of a connection's incoming bytes, which it keeps
// private: named through an explicit instantiation (which may name private
// members), so that WatchAnswerStart can look at the bytes first and then
// hand them on to it.
struct IncomingDataHandlerTag {
    using Type = void (*)(void*, int);
    friend Type LibraryHandler(IncomingDataHandlerTag);
};
template <class Tag, typename Tag::Type Handler>
struct NameLibraryHandler {
    friend typename Tag::Type LibraryHandler(Tag) { return Handler; }
};
template struct NameLibraryHandler<IncomingDataHandlerTag, &RTSPClient::incomingDataHandler>;

// Whether text (size bytes) is, or begins, an RTSP or HTTP status line.
bool IsStatusLineStart(const char* text, size_t size) {
    for (const char* version : {"RTSP/", "HTTP/"}) {
        const size_t n = std::min(size, std::strlen(version));
        if (std::strncmp(text, version, n) == 0) return true;
    }
    return false;
}

// Whether line (size bytes, complete when `complete`) is, or begins, a
// request line: a method of capitals, a space, and " RTSP/1.0" at its end.
bool IsRequestLineStart(const char* line, size_t size, bool complete) {
    size_t method = 0;
    while (method < size && (std::isupper(static_cast<unsigned char>(line[method])) || line[method] == '_')) ++method;
    if (method == size) return !complete && method > 0;
    if (method == 0 || line[method] != ' ') return false;
    if (!complete) return true;
    static const char kVersion[] = " RTSP/1.0";
    const size_t n = sizeof kVersion - 1;
    return size > method + n && std::strncmp(line + size - n, kVersion, n) == 0;
}

}  // namespace

CMyRTSPClient::CMyRTSPClient(UsageEnvironment& env, CLoop& loop, const char* applicationName,
    portNumBits tunnelOverHTTPPortNum, std::shared_ptr<CRtspConnectionLink> link, std::shared_ptr<const TlsTrust> trust)
    : RTSPClient(env, nullptr, 0, applicationName, tunnelOverHTTPPortNum, -1),
      mTunnelPort(tunnelOverHTTPPortNum),
      mLoop(loop),
      mLink(std::move(link)),
      mTrust(std::move(trust)) {
    mLink->client = this;
}

CMyRTSPClient::~CMyRTSPClient() { mLink->client = nullptr; }

void CMyRTSPClient::OnResponse(RTSPClient* client, int resultCode, char* resultString) {
    auto* self = static_cast<CMyRTSPClient*>(client);
    delete[] self->mAnswer.text;
    self->mAnswer.code = resultCode;
    self->mAnswer.text = resultString;
    self->mAnswered = true;
    self->mWake = 1;
}

void CMyRTSPClient::OnTimeout(void* clientData) {
    auto* self = static_cast<CMyRTSPClient*>(clientData);
    self->mTimedOut = true;
    self->mWake = 1;
}

void CMyRTSPClient::OnTlsFailure(HRESULT outcome, const std::string& reason) {
    mTlsOutcome = outcome;
    mTlsReason = reason;
}

void CMyRTSPClient::BeginRequest() {
    mTlsOutcome = S_OK;
    mTlsReason.clear();
    delete[] mAnswer.text;
    mAnswer = Answer{};
    mAnswered = false;
    mTimedOut = false;
    mWake = 0;
    mCurrentRequest = nullptr;
    mRedirects = 0;
    mLastRedirectStatus = 0;
    mNotRtspReason.clear();
}

void CMyRTSPClient::WatchAnswerStart() {
    // Over TLS the bytes are ciphertext, and a tunnel's answers come on a
    // second connection: the library alone reads those.  A connection still
    // being made has the library's connect handler; the send that follows
    // the connect comes here again.
    mWatchAnswerStart = false;
    if (mConnecting || mInterleaved || mTlsConnection || TunnelsOverHTTP() || socketNum() < 0) return;
    mWatchAnswerStart = true;
    envir().taskScheduler().setBackgroundHandling(
        socketNum(), SOCKET_READABLE | SOCKET_EXCEPTION, &OnIncomingBytes, this);
}

void CMyRTSPClient::OnIncomingBytes(void* clientData, int mask) {
    auto* self = static_cast<CMyRTSPClient*>(clientData);
    const int socket = self->socketNum();
    if (self->mWatchAnswerStart) {
        self->mWatchAnswerStart = false;
        // Once looked at, the bytes go to the library's handler as before.
        self->envir().taskScheduler().setBackgroundHandling(
            socket, SOCKET_READABLE | SOCKET_EXCEPTION, LibraryHandler(IncomingDataHandlerTag{}), self);
        if (!self->AnswerStartIsSound()) return;
    }
    LibraryHandler(IncomingDataHandlerTag{})(self, mask);
}

bool CMyRTSPClient::AnswerStartIsSound() {
    char bytes[257];
    const ssize_t got = recv(socketNum(), bytes, sizeof bytes - 1, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return true;  // an end or an error: the library's to read
    bytes[got] = '\0';
    size_t at = 0;
    while (at < size_t(got) && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
    // Interleaved media ahead of the answer: nothing to judge by.
    if (at == size_t(got) || bytes[at] == '$') return true;
    // A TLS record (a TLS server's alert to a plain request): the library
    // reads it and the close after it, as a connection reset.
    if (got - at >= 2 && bytes[at] >= 0x14 && bytes[at] <= 0x17 && bytes[at + 1] == 0x03) return true;
    const char* line = bytes + at;
    const char* end = static_cast<const char*>(std::memchr(line, '\n', size_t(got) - at));
    const bool complete = end != nullptr;
    size_t size = complete ? size_t(end - line) : size_t(got) - at;
    if (complete && size > 0 && line[size - 1] == '\r') --size;
    if (IsStatusLineStart(line, size)) {
        unsigned status = 0;
        if (size > 9 && std::sscanf(line + 5, "%*u.%*u %u", &status) == 1 && status >= 300 && status < 400) {
            mLastRedirectStatus = int(status);
        }
        return true;
    }
    if (IsRequestLineStart(line, size, complete)) return true;
    // Not an answer: said at once, with the line's start as it came.
    std::string shown;
    for (size_t i = 0; i < size && shown.size() < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        shown += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    mNotRtspReason = "The server's answer is not an RTSP answer (it begins \"" + shown + "\")";
    // The library's requests on this connection and its bytes go with it.
    reset();
    mAnswered = true;
    mWake = 1;
    return false;
}

HRESULT CMyRTSPClient::FailureOutcome(const char* message, bool* explained) {
    // The library's error number is not reliable here (it is often what an
    // earlier call left, EINPROGRESS of the connect), but its message ends in
    // the system's text for the error whenever it had one.
    const size_t length = message != nullptr ? std::strlen(message) : 0;
    int errorNumber = 0;
    for (int e = 1; e < 256 && errorNumber == 0; ++e) {
        const char* text = std::strerror(e);
        const size_t textLength = std::strlen(text);
        if (textLength > 0 && textLength <= length && std::strcmp(message + length - textLength, text) == 0) {
            errorNumber = e;
        }
    }
    *explained = errorNumber != 0;
    switch (errorNumber) {
        case 0:
            // No system error: the library read the end of the connection.
            return TARPON_E_CONNECTION_RESET;
        case ECONNREFUSED:
            return TARPON_E_CONNECTION_REFUSED;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ENOTCONN:
            return TARPON_E_CONNECTION_RESET;
        case ETIMEDOUT:
            return TARPON_E_TIMEOUT;
        default:
            return HRESULT_FROM_WIN32(errorNumber);
    }
}

CMyRTSPClient::Answer CMyRTSPClient::WaitForAnswer(unsigned cseq) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    TaskScheduler& scheduler = envir().taskScheduler();
    // The handler may already have run inside the send (a request that could
    // not be sent is answered at once); doEventLoop then returns at once.
    TaskToken timer = nullptr;
    if (!mAnswered && mTimeout > 0) timer = scheduler.scheduleDelayedTask(mTimeout, &OnTimeout, this);
    mWaiting = true;
    // The scheduler also lets the nested loop return when the manager is
    // asked to stop; the request is then given up.
    do {
        scheduler.doEventLoop(&mWake);
    } while (!mWake && !mLoop.StopRequested());
    mWaiting = false;
    scheduler.unscheduleDelayedTask(timer);
    if (!mAnswered) {
        // Nobody waits for this request any more: its answer, should it come,
        // is read and dropped.
        if (cseq != 0) changeResponseHandler(cseq, nullptr);
        Answer gaveUp;
        gaveUp.outcome = mTimedOut ? TARPON_E_TIMEOUT : TARPON_E_CANCELLED;
        gaveUp.note = mTimedOut ? "No answer within the request timeout" : "The manager was stopped";
        envir().setResultMsg(gaveUp.note);
        return gaveUp;
    }
    Answer answer = mAnswer;
    mAnswer = Answer{};
    if (!mNotRtspReason.empty()) {
        answer.outcome = TARPON_E_NOT_RTSP_ANSWER;
        answer.note = mNotRtspReason.c_str();
    } else if (answer.code >= 0) {
        answer.outcome = answer.code == 0 ? S_OK : TARPON_E_RTSP_STATUS;
    } else if (FAILED(mTlsOutcome)) {
        // The connection failed in its TLS handshake: nothing was sent.
        answer.outcome = mTlsOutcome;
        answer.note = mTlsReason.c_str();
    } else if (answer.text != nullptr && std::strstr(answer.text, "response was truncated") != nullptr) {
        // The library stops reading at its buffer's end and calls that an
        // error of the connection.
        static const std::string tooLarge =
            "The server's answer is larger than " + std::to_string(RTSPClient::responseBufferSize) + " bytes";
        answer.outcome = TARPON_E_ANSWER_TOO_LARGE;
        answer.note = tooLarge.c_str();
    } else {
        bool explained = false;
        answer.outcome = FailureOutcome(answer.text, &explained);
        // What the library left in its message then is stale.
        if (!explained) answer.note = "The connection was closed before the answer came";
    }
    return answer;
}

CMyRTSPClient::Answer CMyRTSPClient::Describe() {
    BeginRequest();
    return WaitForAnswer(sendDescribeCommand(&OnResponse));
}

CMyRTSPClient::Answer CMyRTSPClient::Setup(MediaSubsession& subsession, bool streamUsingTCP) {
    BeginRequest();
    if (streamUsingTCP) mInterleaved = true;
    return WaitForAnswer(
        sendSetupCommand(subsession, &OnResponse, False, streamUsingTCP || TunnelsOverHTTP() ? True : False, False));
}

CMyRTSPClient::Answer CMyRTSPClient::Play(MediaSession& session) {
    BeginRequest();
    return WaitForAnswer(sendPlayCommand(session, &OnResponse, 0.0, -1.0, 1.0f));
}

CMyRTSPClient::Answer CMyRTSPClient::Teardown(MediaSession& session) {
    BeginRequest();
    return WaitForAnswer(sendTeardownCommand(session, &OnResponse));
}

CMyRTSPClient::Answer CMyRTSPClient::SetParameter(MediaSession& session, const char* name, const char* value) {
    BeginRequest();
    return WaitForAnswer(sendSetParameterCommand(session, &OnResponse, name, value));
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
    mRawGetParameter = new RequestRecord(
        ++fCSeq, "GET_PARAMETER", &OnResponse, &session, nullptr, False, 0.0, 0.0, 0.0f, mRawGetParameterBody.c_str());
    Answer answer = WaitForAnswer(sendRequest(mRawGetParameter));
    // The library has deleted the record by now; forget its address before a
    // later record can reuse it.
    mRawGetParameter = nullptr;
    return answer;
}

int CMyRTSPClient::connectToServer(int socketNum, portNumBits remotePortNum) {
    // The library takes the need for TLS from the base URL it connects for.
    const char* base = url();
    mTlsConnection = base != nullptr && strncasecmp(base, "rtsps:", 6) == 0;
    const int result = RTSPClient::connectToServer(socketNum, remotePortNum);
    mConnecting = result == 0;
    return result;
}

unsigned CMyRTSPClient::sendRequest(RequestRecord* request) {
    return GuardOr("CMyRTSPClient::sendRequest", 0u, [&]() -> unsigned {
        mConnecting = false;
        if (mCurrentRequest == nullptr) {
            mCurrentRequest = request;
        } else if (request == mCurrentRequest && socketNum() < 0 && ++mRedirects > kMaxRedirects) {
            // A failed send hands the record back to the library's contract:
            // the sender answers it and deletes it.
            responseHandler* handler = request->handler();
            delete request;
            if (handler != nullptr) {
                const std::string text = "Redirected too many times (" + std::to_string(kMaxRedirects) + ")";
                handler(this, mLastRedirectStatus != 0 ? mLastRedirectStatus : kRedirectStatus, strDup(text.c_str()));
            }
            return 0u;
        }
        if (request != mRawGetParameter || mRawGetParameterBody.size() < 2) {
            const unsigned cseq = RTSPClient::sendRequest(request);
            if (cseq != 0 && !mAnswered) WatchAnswerStart();
            return cseq;
        }
        // The same record is sent again after a connection or tunnel is opened and
        // after an authentication challenge: each time with its real body.
        char* body = request->contentStr();
        std::memcpy(body, mRawGetParameterBody.c_str(), mRawGetParameterBody.size() + 1);
        const unsigned cseq = RTSPClient::sendRequest(request);
        // An answered request (a failed send is answered at once) is gone.
        if (!mAnswered) std::memcpy(body, "\r\n", 3);
        if (cseq != 0 && !mAnswered) WatchAnswerStart();
        return cseq;
    });
}

}  // namespace tarpon
