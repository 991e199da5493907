// CMyRTSPClient: the LIVE555 RTSPClient behind a CClient, with the blocking
// request pattern.  Made by CClient::Initialize and closed by the CClient's
// final release, both on the loop thread; used on the loop thread only.
#pragma once

#include <memory>
#include <string>

#include <liveMedia.hh>
#include <tarpon/Tarpon.h>

#include "client/RtspConnectionLink.h"
#include "live555/TlsClientPolicy.h"

namespace tarpon {

class CLoop;

// LIVE555's RTSPClient with the blocking request pattern: Send* issues one
// request with our response handler and Wait runs the event loop nested until
// that handler has stored the answer; its TLS connections check the server's
// certificate against the trust the host set (CTlsClientPolicy).  Loop thread
// only.
class CMyRTSPClient : public RTSPClient, public CTlsClientPolicy {
public:
    // link and trust (the trust the connections start with) are made by the
    // caller, before the library base registers itself in the environment:
    // nothing of ours can fail after that.  loop is borrowed: env's loop,
    // which the caller keeps alive until it closes us.
    CMyRTSPClient(UsageEnvironment& env, CLoop& loop, const char* applicationName, portNumBits tunnelOverHTTPPortNum,
        std::shared_ptr<CRtspConnectionLink> link, std::shared_ptr<const TlsTrust> trust);

    // What a request came to: the library's result code (0 for a 2xx
    // answer, the status code of any other answer, a negative errno after a
    // connection failure) and result text, owned by the caller once taken;
    // and the outcome as IClientStatus reports it.  A request that got no
    // answer (timed out, cancelled) has code 0, no text and its outcome.
    struct Answer {
        int code = 0;
        char* text = nullptr;  // new[]-allocated; free with delete[]
        HRESULT outcome = S_OK;
        // Says what happened where the library's text does not: static, or
        // the client's TLS reason, valid until its next request.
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
    // What the TLS connections opened from now on check the server's
    // certificate against; never null.
    void SetTrust(std::shared_ptr<const TlsTrust> trust) { mTrust = std::move(trust); }

    // CTlsClientPolicy
    std::shared_ptr<const TlsTrust> HandshakeTrust() const override { return mTrust; }
    void OnTlsFailure(HRESULT outcome, const std::string& reason) override;

    // The library follows every redirect (301, 302) at once, also one to the
    // same URL; a request is given up after this many, answered with the
    // status of the last redirect (read off its status line; kRedirectStatus
    // when it was not seen, over TLS or a tunnel).
    static constexpr int kMaxRedirects = 5;
    static constexpr int kRedirectStatus = 300;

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
    // Notes a connect still in progress: its socket has the library's
    // connect handler until it is made, and then the library sends the
    // queued requests again (through sendRequest).
    int connectToServer(int socketNum, portNumBits remotePortNum) override;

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

    // The first line of the server's bytes after a request.  The library
    // takes a line that is no status line for a request of the server's and
    // waits on for the answer; so, on a plain connection, the first bytes
    // that come after a request are looked at (peeked, left for the
    // library) before the library's handler reads them.  Installed after
    // each send on a connected socket.
    void WatchAnswerStart();
    static void OnIncomingBytes(void* self, int mask);
    // False when the bytes are not the start of an RTSP answer (nor of a
    // request of the server's): the connection is then reset and the request
    // answered with TARPON_E_NOT_RTSP_ANSWER.
    bool AnswerStartIsSound();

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
    // The request the host's call sent first, and how often it was sent
    // again on a new connection: after a redirect, which resets it.
    RequestRecord* mCurrentRequest = nullptr;
    int mRedirects = 0;
    int mLastRedirectStatus = 0;  // the 3xx of the newest answer that began with one; 0: none seen
    // The next bytes on the socket are the first after a request (plain
    // connections only), and what the request came to when they were not an
    // RTSP answer ("" otherwise).
    bool mWatchAnswerStart = false;
    bool mConnecting = false;  // the send in progress started a connect that is not made yet
    // The connection was opened for an rtsps:// URL (the base URL may name
    // another scheme later, from the server's Content-Base).
    bool mTlsConnection = false;
    // A SETUP over the RTSP connection was sent: the library's RTP reading
    // may own the socket's handler from then on, so no answer is watched.
    bool mInterleaved = false;
    std::string mNotRtspReason;
    std::string mRawGetParameterBody;
    std::shared_ptr<const TlsTrust> mTrust;
    // A TLS failure during the request being made: its outcome (S_OK for
    // none) and reason, which the answer's note points at.
    HRESULT mTlsOutcome = S_OK;
    std::string mTlsReason;
};

}  // namespace tarpon
