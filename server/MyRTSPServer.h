// CMyRTSPServer: the library RTSP server behind a CServer.  It listens on the
// host's port (IPv4, and IPv6 where the machine has it), answers the RTSP
// requests for the streams filed with it, and optionally accepts RTSP
// tunnelled over HTTP on a second port.
//
// Created by CServer::Initialize and closed by CServer, on the loop thread;
// the library runs it on that thread only.
#pragma once

#include <memory>

#include <liveMedia.hh>

#include "core/Loop.h"

namespace tarpon {

class CPushAcceptor;

class CMyRTSPServer : public RTSPServer {
public:
    // port in network order; authDatabase borrowed (may be null); loop
    // borrowed: env's, kept alive by the CServer that closes this server.
    // Null when the listening socket cannot be opened.
    static CMyRTSPServer* createNew(UsageEnvironment& env, CLoop& loop, Port port,
        UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds);

    // The loop this server, its connections and sessions run on.
    CLoop& Loop() const { return mLoop; }

    // A viewer's TCP connection and its RTSP session; defined in
    // MyRTSPClientConnection.h and MyRTSPClientSession.h.
    class CMyRTSPClientConnection;
    class CMyRTSPClientSession;

    // The session filed under streamName, or null; borrowed.
    ServerMediaSession* FiledSession(char const* streamName) { return getServerMediaSession(streamName); }

    // The most connections kept open at once (0: no limit); a connection
    // beyond it is closed as it is accepted.
    void SetMaxConnections(unsigned value) {
        TARPON_DCHECK_ON_LOOP(&mLoop);
        mMaxConnections = value;
    }
    unsigned MaxConnections() const {
        TARPON_DCHECK_ON_LOOP(&mLoop);
        return mMaxConnections;
    }
    // The library files every connection it makes until it destroys it.
    unsigned ConnectionCount() const { return fClientConnections->numEntries(); }

    // Pushed streams: null until the host reaches IServerPush.
    const std::shared_ptr<CPushAcceptor>& Push() const { return mPush; }
    void SetPush(std::shared_ptr<CPushAcceptor> push) { mPush = std::move(push); }
    // The liveness time of client sessions, in seconds (0: none).
    unsigned ReclamationSeconds() const { return fReclamationSeconds; }
    // Closes the connections of the viewers of stream (and so their
    // sessions), except spare (the connection whose request is being handled).
    void CloseViewersOf(ServerMediaSession* stream, const void* spare);
    // The client session of an RTSP session id (as in the Session header), or null.
    ClientSession* SessionById(char const* id) { return lookupClientSession(id); }

protected:
    CMyRTSPServer(UsageEnvironment& env, CLoop& loop, int socketIPv4, int socketIPv6, Port port,
        UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds)
        : RTSPServer(env, socketIPv4, socketIPv6, port, authDatabase, reclamationTestSeconds), mLoop(loop) {}
    ~CMyRTSPServer() override;

    // ANNOUNCE and RECORD as well, while pushes are accepted.
    char const* allowedCommandNames() override;

    ClientConnection* createNewClientConnection(int clientSocket, struct sockaddr_storage const& clientAddr) override;
    ClientSession* createNewClientSession(u_int32_t sessionId) override;

private:
    CLoop& mLoop;                          // borrowed (see createNew)
    unsigned mMaxConnections = 0;          // loop thread only
    std::shared_ptr<CPushAcceptor> mPush;  // loop thread only
};

}  // namespace tarpon
