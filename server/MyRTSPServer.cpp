#include "MyRTSPServer.h"

#include "MyRTSPClientConnection.h"
#include "MyRTSPClientSession.h"

#include <GroupsockHelper.hh>
#include <unistd.h>

#include <new>

namespace tarpon {

CMyRTSPServer* CMyRTSPServer::createNew(UsageEnvironment& env, Port port, UserAuthenticationDatabase* authDatabase,
                                        unsigned reclamationTestSeconds) {
    // The IPv4 socket decides: a port in use there fails the server.  Port 0
    // lets the library pick one, which the IPv6 socket then shares.
    const int socketIPv4 = setUpOurSocket(env, port, AF_INET);
    if (socketIPv4 < 0) return nullptr;
    const int socketIPv6 = setUpOurSocket(env, port, AF_INET6);
    auto* server = new (std::nothrow)
        CMyRTSPServer(env, socketIPv4, socketIPv6, port, authDatabase, reclamationTestSeconds);
    if (server == nullptr) {
        ::close(socketIPv4);
        if (socketIPv6 >= 0) ::close(socketIPv6);
    }
    return server;
}

GenericMediaServer::ClientConnection* CMyRTSPServer::createNewClientConnection(int clientSocket,
                                                                               struct sockaddr_storage const& clientAddr) {
    return new (std::nothrow) CMyRTSPClientConnection(*this, clientSocket, clientAddr);
}

RTSPServer::ClientSession* CMyRTSPServer::createNewClientSession(u_int32_t sessionId) {
    return new (std::nothrow) CMyRTSPClientSession(*this, sessionId);
}

}  // namespace tarpon
