#include "MyRTSPServer.h"

#include <GroupsockHelper.hh>
#include <unistd.h>

#include <cstring>
#include <new>
#include <strings.h>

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

RTSPServer::ClientSession* CMyRTSPServer::createNewClientSession(u_int32_t sessionId) {
    return new (std::nothrow) CMyRTSPClientSession(*this, sessionId);
}

std::string CMyRTSPServer::CMyRTSPClientSession::NormalizeTransport(const char* request) {
    static constexpr char kHeader[] = "Transport:";
    static constexpr char kLong[] = "RTP/AVP/UDP";
    std::string text(request);
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        if (strncasecmp(text.c_str() + lineStart, kHeader, sizeof kHeader - 1) == 0) {
            for (size_t at = text.find(kLong, lineStart); at != std::string::npos && at < lineEnd;
                 at = text.find(kLong, at)) {
                text.erase(at + 7, 4);  // keep "RTP/AVP"
                lineEnd -= 4;
            }
        }
        lineStart = lineEnd + 1;
    }
    return text;
}

void CMyRTSPServer::CMyRTSPClientSession::handleCmd_SETUP(RTSPServer::RTSPClientConnection* ourClientConnection,
                                                          char const* urlPreSuffix, char const* urlSuffix,
                                                          char const* fullRequestStr) {
    mSetupRequest = NormalizeTransport(fullRequestStr);
    RTSPClientSession::handleCmd_SETUP(ourClientConnection, urlPreSuffix, urlSuffix, mSetupRequest.c_str());
}

}  // namespace tarpon
