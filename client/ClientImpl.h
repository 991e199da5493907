// CClient: the host's handle on one RTSP client connection, over the
// CMyRTSPClient (client/MyRTSPClient.h) behind it.
//
// The manager's CreateClient makes a CClient on the loop thread; every IClient
// method is marshalled there, so all work on the library client happens on
// the loop thread.  The final release closes the library client on the loop
// thread (RunClose, core/RunClose.h, through the client's own loop
// reference) and sends no TEARDOWN.
//
// Do not release a client from inside a host callback while one of its
// requests waits: the library client would be closed under its own answer.
//
// Requests that wait for an answer (DESCRIBE, SETUP, PLAY, SET_PARAMETER,
// GET_PARAMETER) run the library's event loop nested on the loop thread until
// the answer arrives: sockets and library timers go on being served, the
// manager's task queue does not.  By default there is no timeout; a host
// bounds the wait through IClientStatus, and a stop of the manager from
// another thread ends it (the scheduler lets the nested loop return then).
// IClientStatus also tells what the last waiting request came to.
#pragma once

#include <memory>
#include <string>

#include <liveMedia.hh>
#include <tarpon/Tarpon.h>

#include "client/MyRTSPClient.h"
#include "core/ComObject.h"
#include "core/Loop.h"

namespace tarpon {

class CLoop;
class CMyUsageEnvironment;

// A request was made on a client that is still waiting for the answer to
// another one (from inside a host callback, which runs while the loop waits).
constexpr HRESULT kClientBusy = TARPON_E_CLIENT_BUSY;

// The HTTP tunnelling port written in a client name of the form
// scheme://host:port/path (host may be an IPv6 address in brackets); 0 for
// any other text (and for null).
USHORT TunnelPortFromName(const char* name);

// Also answers IClientStatus (QueryInterface), with the same marshalling.
class CClient : public ComObject<IClient, ClassKind::Client, IClientStatus> {
public:
    CClient() = default;

    // Set-up by the manager's factory, on the loop thread.  name is the
    // application name for User-Agent: and, with tunnelOverHTTP non-zero, the
    // source of the HTTP tunnelling port.
    void Initialize(CLoop* loop, CMyUsageEnvironment* environment, BSTR name, LONG tunnelOverHTTP);

    // IClient (marshalled).  Interface arguments are borrowed for the call.
    HRESULT Describe(BSTR url, BSTR* ret) override;
    HRESULT SetupMediaSubsession(IMediaSubsession* subsession, LONG streamUsingTCP) override;
    HRESULT PlayMediaSession(IMediaSession* session) override;
    HRESULT TeardownMediaSession(IMediaSession* session) override;
    HRESULT SetMediaSessionParameter(IMediaSession* session, BSTR name, BSTR value) override;
    HRESULT GetMediaSessionParameter(IMediaSession* session, BSTR name, BSTR* value) override;

    // IClientStatus (marshalled)
    HRESULT GetLastResult(HRESULT* outcome, LONG* statusCode, BSTR* reasonPhrase) override;
    HRESULT put_RequestTimeout(ULONG milliseconds) override;
    HRESULT get_RequestTimeout(ULONG* milliseconds) override;
    HRESULT TeardownMediaSessionAndWait(IMediaSession* session) override;

    // Implementation operations, on the loop thread.
    virtual HRESULT DescribeImpl(BSTR url, BSTR* ret);
    virtual HRESULT SetupMediaSubsessionImpl(IMediaSubsession* subsession, LONG streamUsingTCP);
    virtual HRESULT PlayMediaSessionImpl(IMediaSession* session);
    virtual HRESULT TeardownMediaSessionImpl(IMediaSession* session);
    virtual HRESULT SetMediaSessionParameterImpl(IMediaSession* session, BSTR name, BSTR value);
    virtual HRESULT GetMediaSessionParameterImpl(IMediaSession* session, BSTR name, BSTR* value);
    virtual HRESULT GetLastResultImpl(HRESULT* outcome, LONG* statusCode, BSTR* reasonPhrase);
    virtual HRESULT PutRequestTimeoutImpl(ULONG milliseconds);
    virtual HRESULT GetRequestTimeoutImpl(ULONG* milliseconds);
    virtual HRESULT TeardownMediaSessionAndWaitImpl(IMediaSession* session);

    CLoop* MarshalLoop() { return mLoop.Get(); }

protected:
    ~CClient() override;

private:
    // The library client, ready for a new request: E_POINTER without one,
    // kClientBusy while another request of this client waits.
    CMyRTSPClient& ReadyClient();
    // Keeps what a waiting request came to for GetLastResult.
    void Record(const CMyRTSPClient::Answer& answer);

    LoopRef mLoop;                         // owns one reference
    CMyRTSPClient* mRTSPClient = nullptr;  // owns; loop thread only
    // The last waiting request's outcome, status and reason.  Loop thread only.
    HRESULT mLastOutcome = S_OK;
    LONG mLastStatus = 0;
    std::string mLastReason;
    bool mHasLastReason = false;
    ULONG mRequestTimeout = 0;  // milliseconds; loop thread only
};

}  // namespace tarpon
