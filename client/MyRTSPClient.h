// CMyRTSPClient: the LIVE555 RTSPClient behind a CClient, with the blocking
// request pattern.  Made by CClient::Initialize and closed by the CClient's
// final release, both on the loop thread; used on the loop thread only.
#pragma once

#include <memory>
#include <string>

#include <liveMedia.hh>
#include <tarpon/Tarpon.h>

#include "client/RtspConnectionLink.h"

namespace tarpon {

class CLoop;

// LIVE555's RTSPClient with the blocking request pattern: Send* issues one
// request with our response handler and Wait runs the event loop nested until
// that handler has stored the answer.  Loop thread only.
class CMyRTSPClient : public RTSPClient {
public:
    // link is made by the caller, before the library base registers itself
    // in the environment: nothing of ours can fail after that.  loop is
    // borrowed: env's loop, which the caller keeps alive until it closes us.
    CMyRTSPClient(UsageEnvironment& env, CLoop& loop, const char* applicationName, portNumBits tunnelOverHTTPPortNum,
        std::shared_ptr<CRtspConnectionLink> link);

    // What a request came to: the library's result code (0 for a 2xx
    // answer, the status code of any other answer, a negative errno after a
    // connection failure) and result text, owned by the caller once taken;
    // and the outcome as IClientStatus reports it.  A request that got no
    // answer (timed out, cancelled) has code 0, no text and its outcome.
    struct Answer {
        int code = 0;
        char* text = nullptr;  // new[]-allocated; free with delete[]
        HRESULT outcome = S_OK;
        // Says what happened where the library's text does not; static.
        const char* note = nullptr;
        bool Answered() const { return outcome != TARPON_E_TIMEOUT && outcome != TARPON_E_CANCELLED; }
        bool Succeeded() const { return outcome == S_OK; }
    };

    // Makes url the base URL of the requests that follow.
    void SetURL(const char* url) { setBaseURL(url); }
    // True while a request waits for its answer.
    bool Waiting() const { return mWaiting; }
    bool TunnelsOverHTTP() const { return mTunnelPort != 0; }
    // What the tracks set up through this client watch.
    const std::shared_ptr<CRtspConnectionLink>& ConnectionLink() const { return mLink; }
    // Microseconds a request may wait; 0: no limit.
    void SetTimeout(int64_t microseconds) { mTimeout = microseconds; }

    // Each sends one request and waits for its answer.
    Answer Describe();
    Answer Setup(MediaSubsession& subsession, bool streamUsingTCP);
    Answer Play(MediaSession& session);
    Answer Teardown(MediaSession& session);
    Answer SetParameter(MediaSession& session, const char* name, const char* value);
    // The text of a 2xx answer is the whole body less trailing CR and LF.
    Answer GetParameter(MediaSession& session, const char* name);

protected:
    ~CMyRTSPClient() override;
    unsigned sendRequest(RequestRecord* request) override;

private:
    static void OnResponse(RTSPClient* client, int resultCode, char* resultString);
    static void OnTimeout(void* clientData);
    void BeginRequest();
    // Waits for the answer to the request sent as cseq (0: not sent, the
    // answer is already there).
    Answer WaitForAnswer(unsigned cseq);
    // The outcome of an answer with a negative result code and this text;
    // *explained is false when the text names no system error.
    static HRESULT FailureOutcome(const char* message, bool* explained);

    portNumBits mTunnelPort;
    CLoop& mLoop;  // borrowed (see the constructor)
    std::shared_ptr<CRtspConnectionLink> mLink;
    int64_t mTimeout = 0;
    // Set by OnResponse or OnTimeout, watched by the nested event loop.
    char volatile mWake = 0;
    bool mAnswered = false;
    bool mTimedOut = false;
    bool mWaiting = false;
    Answer mAnswer;
    // The GET_PARAMETER in flight, whose body the library must hand back
    // unparsed (see sendRequest), and the body it is sent with.
    RequestRecord* mRawGetParameter = nullptr;
    std::string mRawGetParameterBody;
};

}  // namespace tarpon
