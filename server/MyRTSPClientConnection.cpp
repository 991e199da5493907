// A viewer's TCP connection: who connected, digest checks of requests naming a session, ending its sessions on close.
#include "server/MyRTSPClientConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "server/MyRTSPClientSession.h"
#include "server/PushSession.h"

namespace tarpon {

namespace {

// Dotted (or IPv6) text and port of a socket address.
bool AddressText(const sockaddr_storage& address, char* text, size_t size, int* port) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        *port = ntohs(in.sin_port);
        return ::inet_ntop(AF_INET, &in.sin_addr, text, socklen_t(size)) != nullptr;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        *port = ntohs(in6.sin6_port);
        return ::inet_ntop(AF_INET6, &in6.sin6_addr, text, socklen_t(size)) != nullptr;
    }
    return false;
}

}  // namespace

CMyRTSPServer::CMyRTSPClientConnection::CMyRTSPClientConnection(
    CMyRTSPServer& server, int clientSocket, struct sockaddr_storage const& clientAddr)
    : RTSPClientConnection(server, clientSocket, clientAddr), mLoop(server.Loop()) {
    // Interleaved RTP packets are small writes that must leave at once;
    // with Nagle's algorithm they waited for the viewer's delayed ACKs.
    const int one = 1;
    ::setsockopt(fOurSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    WriteConnectionLines();
}

CMyRTSPServer::CMyRTSPClientConnection::~CMyRTSPClientConnection() {
    // Before the library's own clean-up: the sessions' leave notifications
    // come while the viewer's state is still whole, and each session ends
    // once.  (A server that closes ends its sessions before its connections,
    // and they leave this list as they go.)
    std::vector<CMyRTSPClientSession*> sessions;
    sessions.swap(mSessions);
    for (CMyRTSPClientSession* session : sessions) {
        session->mConnection = nullptr;
        session->EndWithConnection();
    }
    if (mAnnounced) mAnnounced->SetEndReason(TARPON_PUSH_END_CONNECTION);
    mAnnounced.reset();
}

void CMyRTSPServer::CMyRTSPClientConnection::WriteConnectionLines() {
    const int id = int(fConnectionId);
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fOurSocket, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0) {
        const char* name = type == SOCK_STREAM ? "TCP" : type == SOCK_DGRAM ? "UDP" : "Unknown";
        DebugPrintf("RTSPClientSession: %d, %s\n", id, name);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN];
    int port = 0;
    if (::getsockname(fOurSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        AddressText(address, text, sizeof text, &port)) {
        DebugPrintf("RTSPClientSession: %d, local: %s:%d\n", id, text, port);
    }
    length = sizeof address;
    if (::getpeername(fOurSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        AddressText(address, text, sizeof text, &port)) {
        DebugPrintf("RTSPClientSession: %d, peer: %s:%d\n", id, text, port);
    }
}

bool CMyRTSPServer::CMyRTSPClientConnection::AuthorizeSetup(
    char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) {
    std::string total;
    if (urlPreSuffix != nullptr && urlPreSuffix[0] != '\0') {
        total = urlPreSuffix;
        total += '/';
    }
    if (urlSuffix != nullptr) total += urlSuffix;
    return authenticationOK("SETUP", total.c_str(), fullRequestStr);
}

bool CMyRTSPServer::CMyRTSPClientConnection::AuthorizeCurrentRequest() {
    // The library keeps the request being handled, NUL-terminated, at the
    // start of its buffer, and checks digests against it.
    const char* request = reinterpret_cast<const char*>(fRequestBuffer);
    const size_t length = std::strcspn(request, " \t\r\n");
    const std::string method(request, std::min<size_t>(length, 32));
    return authenticationOK(method.c_str(), "", request);
}

void CMyRTSPServer::CMyRTSPClientConnection::handleCmd_OPTIONS() try {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    const char* request = reinterpret_cast<const char*>(fRequestBuffer);
    const char* headersEnd = std::strstr(request, "\r\n\r\n");
    bool namesSession = false;
    for (const char* at = std::strchr(request, '\n'); at != nullptr && (headersEnd == nullptr || at < headersEnd);
         at = std::strchr(at + 1, '\n')) {
        if (strncasecmp(at + 1, "Session:", 8) == 0) namesSession = true;
    }
    if (namesSession && !AuthorizeCurrentRequest()) return;
    RTSPClientConnection::handleCmd_OPTIONS();
}
TARPON_GUARD_CATCH("CMyRTSPClientConnection::handleCmd_OPTIONS")

void CMyRTSPServer::CMyRTSPClientConnection::handleCmd_sessionNotFound() try {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    if (!AuthorizeCurrentRequest()) return;
    RTSPClientConnection::handleCmd_sessionNotFound();
}
TARPON_GUARD_CATCH("CMyRTSPClientConnection::handleCmd_sessionNotFound")

void CMyRTSPServer::CMyRTSPClientConnection::handleCmd_notSupported() try {
    if (!HandlePushRequest()) RTSPClientConnection::handleCmd_notSupported();
}
TARPON_GUARD_CATCH("CMyRTSPClientConnection::handleCmd_notSupported")

void CMyRTSPServer::CMyRTSPClientConnection::AnswerKeepAlive(u_int32_t sessionId) {
    setRTSPResponse("200 OK", sessionId);
}

ULONG CMyRTSPServer::CMyRTSPClientConnection::ClientAddressField() const {
    if (fClientAddr.ss_family == AF_INET) {
        ULONG field;
        const auto& in = reinterpret_cast<const sockaddr_in&>(fClientAddr);
        std::memcpy(&field, &in.sin_addr.s_addr, sizeof field);
        return field;
    }
    if (fClientAddr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(fClientAddr);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            ULONG field;
            std::memcpy(&field, in6.sin6_addr.s6_addr + 12, sizeof field);
            return field;
        }
    }
    return 0;
}

std::string CMyRTSPServer::CMyRTSPClientConnection::ClientAddressText() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (fClientAddr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(fClientAddr);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            return ::inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text) != nullptr ? text : "";
        }
    }
    int port = 0;
    return AddressText(fClientAddr, text, sizeof text, &port) ? text : "";
}

void CMyRTSPServer::CMyRTSPClientConnection::NoteClientSession(CMyRTSPClientSession* session) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    if (session->mConnection == this) return;
    if (session->mConnection != nullptr) session->mConnection->ForgetClientSession(session);
    mSessions.push_back(session);
    session->mConnection = this;
}

void CMyRTSPServer::CMyRTSPClientConnection::ForgetClientSession(CMyRTSPClientSession* session) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), session), mSessions.end());
    session->mConnection = nullptr;
}

}  // namespace tarpon
