// CServer: the host's handle on one RTSP server (IServer), wrapping a library
// CMyRTSPServer that listens on the host's port, serves the streams published
// on it and may accept RTSP tunnelled over HTTP.
//
// Created by IManager::CreateServer; its methods (IServer's and
// IServerConnectionLimit's) are marshalled to the manager's loop thread.
// The final release closes the library server on that thread, the server's
// other loops (server/ServerLoops.h) first.  The host
// keeps the manager and the user database (if any) alive longer than the
// server.
#pragma once

#include <memory>

#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"
#include "server/ServerTlsSettings.h"

class UsageEnvironment;

namespace tarpon {

class CLoop;
class CMyRTSPServer;

class CPushAcceptor;
class CServerLoops;
class CUserAuthenticationDatabase;

// Also answers IServerConnectionLimit, IServerRequestLimits, IServerPush, IServerTls, IServerPushDecision
// and IServerLoops (QueryInterface).
class CServer : public ComObject<IServer, ClassKind::Server, IServerConnectionLimit, IServerRequestLimits, IServerPush,
                    IServerTls, IServerPushDecision, IServerLoops> {
public:
    CServer();

    // IServerLoops (marshalled)
    HRESULT SetLoopCount(ULONG count) override;
    HRESULT GetLoopCount(ULONG* count) override;
    virtual HRESULT SetLoopCountImpl(ULONG count);
    virtual HRESULT LoopCountImpl(ULONG* count);

    // IServerTls (marshalled)
    HRESULT SetCertificateFiles(BSTR chainFile, BSTR keyFile) override;
    HRESULT SetCertificatePem(BSTR chainPem, BSTR keyPem) override;
    HRESULT EnableTls(USHORT port, LONG flags) override;
    // files non-zero: chain and key name files, otherwise they are PEM text.
    virtual HRESULT SetCertificateImpl(LONG files, BSTR chain, BSTR key);
    virtual HRESULT EnableTlsImpl(USHORT port, LONG flags);

    // IServerConnectionLimit (marshalled)
    HRESULT put_MaxConnections(ULONG value) override;
    HRESULT get_MaxConnections(ULONG* pVal) override;
    HRESULT get_ConnectionCount(ULONG* pVal) override;
    virtual HRESULT SetMaxConnectionsImpl(ULONG value);
    virtual HRESULT MaxConnectionsImpl(ULONG* pVal);
    virtual HRESULT ConnectionCountImpl(ULONG* pVal);

    // IServerRequestLimits (marshalled)
    HRESULT put_RequestTimeout(ULONG milliseconds) override;
    HRESULT get_RequestTimeout(ULONG* milliseconds) override;
    HRESULT put_IdleTimeout(ULONG milliseconds) override;
    HRESULT get_IdleTimeout(ULONG* milliseconds) override;
    HRESULT put_MaxConnectionsPerAddress(ULONG value) override;
    HRESULT get_MaxConnectionsPerAddress(ULONG* pVal) override;
    // Which bound a marshalled call sets or reads.
    enum class Limit { RequestTimeout, IdleTimeout, PerAddress };
    virtual HRESULT SetLimitImpl(int which, ULONG value);
    virtual HRESULT LimitImpl(int which, ULONG* pVal);
    // IServerPush (marshalled; ServerPush.cpp)
    HRESULT put_PushOptions(ULONG options) override;
    HRESULT get_PushOptions(ULONG* options) override;
    HRESULT SetPushCallback(IServerPushCB* callback) override;  // callback borrowed; a reference is kept
    HRESULT get_PushCount(ULONG* pVal) override;
    virtual HRESULT PutPushOptionsImpl(ULONG options);
    virtual HRESULT GetPushOptionsImpl(ULONG* options);
    virtual HRESULT SetPushCallbackImpl(IServerPushCB* callback);
    virtual HRESULT PushCountImpl(ULONG* pVal);
    // IServerPushDecision (marshalled; ServerPush.cpp)
    HRESULT DecidePush(IMediaSession* session, HRESULT answer) override;  // session borrowed
    virtual HRESULT DecidePushImpl(IMediaSession* session, HRESULT answer);

    // IServer (marshalled)
    HRESULT AddServerMediaSession(IServerMediaSession* session) override;  // session borrowed
    HRESULT SetupRTSPOverHTTP(LONG port, VARIANT_BOOL* ret) override;

    virtual HRESULT AddServerMediaSessionImpl(IServerMediaSession* session);
    virtual HRESULT SetupRTSPOverHTTPImpl(LONG port, VARIANT_BOOL* ret);

    // Set-up, on the loop thread.  loop is borrowed for the call; the server
    // then owns a reference on it (mLoop), where the library server is
    // closed.  userAuthDB borrowed, may be null (no authentication).  port
    // in host order.
    void Initialize(CLoop* loop, UsageEnvironment& environment, USHORT port, ULONG reclamationTestSeconds,
        IUserAuthenticationDatabase* userAuthDB);

    CLoop* MarshalLoop() { return mLoop.Get(); }

protected:
    ~CServer() override;

private:
    static void CloseServerOnLoop(void* self);
    // The server's push state, made on first use.  Throws ComError
    // (E_POINTER) once the server is closed.
    CPushAcceptor& Push();

    LoopRef mLoop;                     // owns one reference
    CMyRTSPServer* mServer = nullptr;  // owns; loop thread only
    // Owns; the other loops of mServer, null while there are none.  Closed
    // before mServer.  Loop thread only.
    std::unique_ptr<CServerLoops> mLoops;
    ULONG mReclamationSeconds = 0;
    CServerTlsSettings mTls;  // loop thread only; outlives mServer's close
    // Borrowed: the host keeps the user table longer than the server; null
    // for a server without one.  Loop thread only.
    CUserAuthenticationDatabase* mUsers = nullptr;
};

}  // namespace tarpon
