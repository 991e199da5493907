// CMyRTSPServer::CMyRTSPClientSession: one viewer's RTSP session on a server,
// from its first SETUP until TEARDOWN, the close of the connection it was set
// up on, or the library's liveness timeout.  On top of the library's handling
// it checks every SETUP against the server's user table, reports the viewer
// named in a digest Authorization header to the stream's host callback after
// each SETUP and once more when the session ends, reports every viewer once
// (first SETUP of the stream, end of the session) to a callback that asks for
// all viewers, names the streaming mode of
// each SETUP, and answers GET_PARAMETER and SET_PARAMETER as keep-alives.
// It refuses, before the library sees them, the requests whose refusal the
// library would leak memory on: a SETUP whose client ports are no ports or
// whose transport repeats a parameter or a mode, and a PLAY that fails the
// digest check.  On a server with users, keep-alives
// must pass the digest check as well.
//
// Created by the library through CMyRTSPServer::createNewClientSession and
// destroyed by it (or by End); loop thread only.
#pragma once

#include <memory>
#include <string>

#include <tarpon/WinTypes.h>

#include "server/MyRTSPServer.h"

namespace tarpon {

class CMyServerMediaSession;

class CPushSession;
class CServerMediaSession;

class CMyRTSPServer::CMyRTSPClientSession : public RTSPServer::RTSPClientSession {
public:
    CMyRTSPClientSession(CMyRTSPServer& server, u_int32_t sessionId);
    ~CMyRTSPClientSession() override;

    // Ends the session now, as the library does after TEARDOWN.
    void End() { delete this; }
    // The same, because its connection closed.
    void EndWithConnection();
    // The connection of this session when it views stream, else null.
    CMyRTSPClientConnection* ViewerConnectionOf(ServerMediaSession* stream) const {
        return fOurServerMediaSession == stream ? mConnection : nullptr;
    }

    // "RTP/AVP/UDP;..." in a Transport header as the plain "RTP/AVP;..."
    // it means (RFC 2326, 12.39), so that the library's parser, which
    // knows only the short form, accepts such players over UDP.
    static std::string NormalizeTransport(const char* request);
    // Drops the Transport fields the library would copy and lose.
    static void DropCopiedFields(std::string& text);
    // Whether every client_port of the request names a port (1 to 65535)
    // or a pair of them.  The library reads such values
    // with wrap-around (4295011496 becomes 44200), answers 0-0 with 0-0,
    // and loses the mode string of a RAW or MP2T transport it refuses.
    static bool ClientPortsAreSound(const char* request);
    // Whether the Transport header the library would read names each
    // parameter once and at most one known mode.  The library lets a
    // repeated parameter replace the first (a raw mode's copy is then lost
    // on its refusal), and takes an unknown mode for plain RTP.
    static bool TransportIsSound(const char* request);

protected:
    void handleCmd_SETUP(RTSPServer::RTSPClientConnection* ourClientConnection, char const* urlPreSuffix,
        char const* urlSuffix, char const* fullRequestStr) override;
    void handleCmd_PLAY(RTSPServer::RTSPClientConnection* ourClientConnection, ServerMediaSubsession* subsession,
        char const* fullRequestStr) override;
    void handleCmd_GET_PARAMETER(RTSPServer::RTSPClientConnection* ourClientConnection,
        ServerMediaSubsession* subsession, char const* fullRequestStr) override;
    void handleCmd_SET_PARAMETER(RTSPServer::RTSPClientConnection* ourClientConnection,
        ServerMediaSubsession* subsession, char const* fullRequestStr) override;
    // The requests of a pushed stream's session are its own (PushConnection.cpp).
    void handleCmd_withinSession(RTSPServer::RTSPClientConnection* ourClientConnection, char const* cmdName,
        char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) override;

private:
    friend class CMyRTSPClientConnection;

    // The fixed keep-alive answer, once the request passed the digest check.
    void AnswerKeepAlive(
        RTSPServer::RTSPClientConnection* ourClientConnection, const char* method, char const* fullRequestStr);
    // The library session of the stream this session is bound to, or null;
    // its host object is reached through ToOwner (directly, or from another
    // loop of the server).
    CMyServerMediaSession* BoundStream() const;
    // The filed session a SETUP URL names, found as the library finds it.
    ServerMediaSession* NamedSession(char const* urlPreSuffix, char const* urlSuffix) const;

    // The SETUP of a pushed track (PushConnection.cpp): false when the
    // request is not one.
    bool HandlePushSetup(CMyRTSPClientConnection* connection, char const* urlPreSuffix, char const* urlSuffix,
        char const* fullRequestStr);
    // A request that names this session when it carries a push; true when
    // the session has ended.
    bool HandlePushRequest(CMyRTSPClientConnection* connection, const char* method, const char* request);

    // The stream pushed through this session, from its first SETUP on.
    std::unique_ptr<CPushSession> mPush;
    // The server's loop, kept here: the library destroys sessions from the
    // base of a server whose own destructor has run.
    CLoop& mLoop;
    // The rewritten request, kept for as long as the library may read it.
    std::string mSetupRequest;
    // The user name of the last SETUP that carried the header.
    bool mHasUserName = false;
    std::string mUserName;
    ULONG mClientAddress = 0;
    std::string mClientAddressText;  // the same address as text, IPv6 too
    // Whether this session was reported as a viewer of its stream (to a
    // callback that hears every viewer), and as whom.
    bool mViewerReported = false;
    std::string mViewerAddress;
    std::string mViewerName;
    // The connection of the last SETUP, which ends this session when it closes.
    // Borrowed: the connection clears it before it goes.
    CMyRTSPClientConnection* mConnection = nullptr;
};

}  // namespace tarpon
