// The library RTSP server with our connections, client sessions and connection limit.
#include "server/MyRTSPServer.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include <GroupsockHelper.hh>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "server/MyRTSPClientConnection.h"
#include "server/MyRTSPClientSession.h"
#include "server/PushAcceptor.h"

namespace tarpon {

namespace {

// The library's listening socket, but with SO_REUSEADDR: the library opens
// it without, so the TIME_WAIT entries of the viewers' connections, which
// inherit the flag from it, kept the server from opening its port again for
// a minute after a stop with viewers.  (On Linux the flag never lets a
// second listener share a port that one is listening on.)  port is set to
// the chosen one when it is 0.  -1 on failure, with the result message set.
int OpenListener(UsageEnvironment& env, Port& port, int domain) {
    const int socket = setupStreamSocket(env, port, domain, True, True);  // the library's reuse default
    if (socket < 0) return -1;
    if (increaseSendBufferTo(env, socket, 50 * 1024) == 0 || ::listen(socket, 20) < 0 ||
        (port.num() == 0 && !getSourcePort(env, socket, domain, port))) {
        env.setResultErrMsg("cannot listen: ");
        ::close(socket);
        return -1;
    }
    return socket;
}

}  // namespace

CMyRTSPServer* CMyRTSPServer::createNew(UsageEnvironment& env, CLoop& loop, Port port,
    UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds) {
    // The IPv4 socket decides: a port in use there fails the server.  Port 0
    // lets the library pick one, which the IPv6 socket then shares.
    const int socketIPv4 = OpenListener(env, port, AF_INET);
    if (socketIPv4 < 0) return nullptr;
    const int socketIPv6 = OpenListener(env, port, AF_INET6);
    auto* server =
        new (std::nothrow) CMyRTSPServer(env, loop, socketIPv4, socketIPv6, port, authDatabase, reclamationTestSeconds);
    if (server == nullptr) {
        ::close(socketIPv4);
        if (socketIPv6 >= 0) ::close(socketIPv6);
    }
    return server;
}

CMyRTSPServer::~CMyRTSPServer() {
    // The library closes the client sessions after this; pushes that end
    // then leave the table of streams, which is going, alone.
    if (mPush) mPush->OnServerClosing();
}

char const* CMyRTSPServer::allowedCommandNames() {
    if (mPush && mPush->Accepting()) {
        return "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER, ANNOUNCE, RECORD";
    }
    return RTSPServer::allowedCommandNames();
}

void CMyRTSPServer::CloseViewersOf(ServerMediaSession* stream, const void* spare) {
    std::vector<CMyRTSPClientConnection*> connections;
    HashTable::Iterator* it = HashTable::Iterator::create(*fClientSessions);
    char const* key = nullptr;
    while (auto* session = static_cast<CMyRTSPClientSession*>(it->next(key))) {
        CMyRTSPClientConnection* connection = session->ViewerConnectionOf(stream);
        if (connection != nullptr && connection != spare &&
            std::find(connections.begin(), connections.end(), connection) == connections.end()) {
            connections.push_back(connection);
        }
    }
    delete it;
    // A connection deletes the sessions set up through it as it goes.
    for (CMyRTSPClientConnection* connection : connections) delete connection;
}

GenericMediaServer::ClientConnection* CMyRTSPServer::createNewClientConnection(
    int clientSocket, struct sockaddr_storage const& clientAddr) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    return GuardOr("CMyRTSPServer::createNewClientConnection",
        static_cast<GenericMediaServer::ClientConnection*>(nullptr), [&]() -> GenericMediaServer::ClientConnection* {
            if (mMaxConnections != 0 && ConnectionCount() >= mMaxConnections) {
                // Closed before a byte is read: the viewer sees the connection end
                // at once, and the descriptor is back before the next accept.
                DebugPrintf("CMyRTSPServer: refused a connection: %u open, the most allowed\n", ConnectionCount());
                ::close(clientSocket);
                return nullptr;
            }
            return new (std::nothrow) CMyRTSPClientConnection(*this, clientSocket, clientAddr);
        });
}

RTSPServer::ClientSession* CMyRTSPServer::createNewClientSession(u_int32_t sessionId) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    return GuardOr("CMyRTSPServer::createNewClientSession", static_cast<RTSPServer::ClientSession*>(nullptr),
        [&]() -> RTSPServer::ClientSession* { return new (std::nothrow) CMyRTSPClientSession(*this, sessionId); });
}

}  // namespace tarpon
