// The LIVE555 client behind a CClient: one request at a time, waited for.
#include "client/MyRTSPClient.h"

#include <cstring>

#include "core/ComError.h"
#include "core/Loop.h"

namespace tarpon {

CMyRTSPClient::CMyRTSPClient(UsageEnvironment& env, CLoop& loop, const char* applicationName,
    portNumBits tunnelOverHTTPPortNum, std::shared_ptr<CRtspConnectionLink> link)
    : RTSPClient(env, nullptr, 0, applicationName, tunnelOverHTTPPortNum, -1),
      mTunnelPort(tunnelOverHTTPPortNum),
      mLoop(loop),
      mLink(std::move(link)) {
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

void CMyRTSPClient::BeginRequest() {
    delete[] mAnswer.text;
    mAnswer = Answer{};
    mAnswered = false;
    mTimedOut = false;
    mWake = 0;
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
    if (answer.code >= 0) {
        answer.outcome = answer.code == 0 ? S_OK : TARPON_E_RTSP_STATUS;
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

unsigned CMyRTSPClient::sendRequest(RequestRecord* request) {
    return GuardOr("CMyRTSPClient::sendRequest", 0u, [&]() -> unsigned {
        if (request != mRawGetParameter || mRawGetParameterBody.size() < 2) return RTSPClient::sendRequest(request);
        // The same record is sent again after a connection or tunnel is opened and
        // after an authentication challenge: each time with its real body.
        char* body = request->contentStr();
        std::memcpy(body, mRawGetParameterBody.c_str(), mRawGetParameterBody.size() + 1);
        const unsigned cseq = RTSPClient::sendRequest(request);
        // An answered request (a failed send is answered at once) is gone.
        if (!mAnswered) std::memcpy(body, "\r\n", 3);
        return cseq;
    });
}

}  // namespace tarpon
