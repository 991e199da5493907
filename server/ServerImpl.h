// CServer: the host's handle on one RTSP server (IServer), wrapping a library
// CMyRTSPServer that listens on the host's port, serves the streams published
// on it and may accept RTSP tunnelled over HTTP.
//
// Created by IManager::CreateServer; its methods (IServer's and
// IServerConnectionLimit's) are marshalled to the manager's loop thread.
// The final release closes the library server on that thread.  The host
// keeps the manager and the user database (if any) alive longer than the
// server.
#pragma once

#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"

class UsageEnvironment;

namespace tarpon {

class CLoop;
class CMyRTSPServer;

class CPushAcceptor;
class CUserAuthenticationDatabase;

// Also answers IServerConnectionLimit and IServerPush (QueryInterface).
class CServer : public ComObject<IServer, ClassKind::Server, IServerConnectionLimit, IServerPush> {
public:
    CServer() = default;

    // IServerConnectionLimit (marshalled)
    HRESULT put_MaxConnections(ULONG value) override;
    HRESULT get_MaxConnections(ULONG* pVal) override;
    HRESULT get_ConnectionCount(ULONG* pVal) override;
    virtual HRESULT SetMaxConnectionsImpl(ULONG value);
    virtual HRESULT MaxConnectionsImpl(ULONG* pVal);
    virtual HRESULT ConnectionCountImpl(ULONG* pVal);

    // IServerPush (marshalled; ServerPush.cpp)
    HRESULT put_PushOptions(ULONG options) override;
    HRESULT get_PushOptions(ULONG* options) override;
    HRESULT SetPushCallback(IServerPushCB* callback) override;  // callback borrowed; a reference is kept
    HRESULT get_PushCount(ULONG* pVal) override;
    virtual HRESULT PutPushOptionsImpl(ULONG options);
    virtual HRESULT GetPushOptionsImpl(ULONG* options);
    virtual HRESULT SetPushCallbackImpl(IServerPushCB* callback);
    virtual HRESULT PushCountImpl(ULONG* pVal);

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
    // Borrowed: the host keeps the user table longer than the server; null
    // for a server without one.  Loop thread only.
    CUserAuthenticationDatabase* mUsers = nullptr;
};

}  // namespace tarpon
