// A viewer's TCP connection: who connected, digest checks of requests naming a session, ending its sessions on close.
#include "server/MyRTSPClientConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <RTSPCommon.hh>
#include <openssl/err.h>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "platform/PageRelease.h"
#include "server/AuthorizationParser.h"
#include "server/MyRTSPClientSession.h"
#include "server/MyServerMediaSession.h"
#include "server/PushSession.h"
#include "server/ServerMediaSessionImpl.h"
#include "server/TunnelMediaPipe.h"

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

// Where a header of this name begins in the header lines of request (its
// value after the colon and blanks), or npos.
size_t HeaderValue(const std::string& request, const char* name) {
    const size_t nameLength = std::strlen(name);
    for (size_t at = request.find('\n'); at != std::string::npos; at = request.find('\n', at + 1)) {
        if (at + 1 + nameLength > request.size()) return std::string::npos;
        if (request[at + 1] == '\r' || request[at + 1] == '\n') return std::string::npos;  // the headers' end
        if (strncasecmp(request.c_str() + at + 1, name, nameLength) != 0) continue;
        size_t value = at + 1 + nameLength;
        while (value < request.size() && (request[value] == ' ' || request[value] == '\t')) ++value;
        return value;
    }
    return std::string::npos;
}

std::string HeaderText(const std::string& request, const char* name) {
    const size_t value = HeaderValue(request, name);
    if (value == std::string::npos) return std::string();
    const size_t end = request.find_first_of("\r\n", value);
    return request.substr(value, end == std::string::npos ? std::string::npos : end - value);
}

// The length of the first whole request in bytes (its headers, and the body
// its Content-Length announces), 0 while it is not whole.  rtsp is false
// for an HTTP request (a tunnel's half), whose bytes the library reads its
// own way.
size_t WholeRequestLength(const unsigned char* bytes, size_t length, bool* rtsp) {
    const std::string text(reinterpret_cast<const char*>(bytes), length);
    const size_t headersEnd = text.find("\r\n\r\n");
    if (headersEnd == std::string::npos) return 0;
    const size_t lineEnd = text.find("\r\n");
    *rtsp = text.substr(0, lineEnd).find("RTSP/") != std::string::npos;
    const std::string request = text.substr(0, headersEnd + 2);
    const std::string contentLength = HeaderText(request, "Content-Length:");
    const size_t body = std::strtoul(contentLength.c_str(), nullptr, 10);
    if (body > length || headersEnd + 4 + body > length) return 0;
    return headersEnd + 4 + body;
}

}  // namespace

CMyRTSPServer::CMyRTSPClientConnection::CMyRTSPClientConnection(
    CMyRTSPServer& server, int clientSocket, struct sockaddr_storage const& clientAddr, CMyRTSPServer::Accepted how)
    : RTSPClientConnection(server, clientSocket, clientAddr, how != CMyRTSPServer::Accepted::Plain ? True : False),
      mLoop(server.Loop()),
      mServer(server),
      mTls(how != CMyRTSPServer::Accepted::Plain),
      mOnTlsPort(how == CMyRTSPServer::Accepted::TlsOnSecondPort),
      mRequestSince(NowMs()),
      mLastActivity(mRequestSince) {
    // Interleaved RTP packets are small writes that must leave at once;
    // with Nagle's algorithm they waited for the viewer's delayed ACKs.
    const int one = 1;
    ::setsockopt(fOurSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // 40 KB of buffers of which a connection touches a page or two; the
    // memory comes from connections gone before, with their pages resident.
    ReleaseWholePages(fRequestBuffer, sizeof fRequestBuffer);
    ReleaseWholePages(fResponseBuffer, sizeof fResponseBuffer);
    mAddressKey = ClientAddressText();
    server.mConnections.push_back(this);
    server.CountConnection(1);
    WriteConnectionLines();
    if (how != CMyRTSPServer::Accepted::Plain) {
        // The library's reader would try a failed handshake again for ever
        // (a closed connection stays readable); ours closes it.
        envir().taskScheduler().setBackgroundHandling(
            fOurSocket, SOCKET_READABLE | SOCKET_EXCEPTION, &OnTlsReadable, this);
        mTlsDeadline = envir().taskScheduler().scheduleDelayedTask(
            int64_t(kTlsHandshakeSeconds) * 1000000, &OnTlsHandshakeDeadline, this);
    }
}

// Keeps nothing alive: the connection unschedules it when it goes.
void CMyRTSPServer::CMyRTSPClientConnection::OnTlsHandshakeDeadline(void* self) {
    auto* connection = static_cast<CMyRTSPClientConnection*>(self);
    connection->mTlsDeadline = nullptr;
    DebugPrintf("RTSPClientSession: %d, TLS handshake not finished within %u seconds: closed\n",
        int(connection->fConnectionId), kTlsHandshakeSeconds);
    delete connection;
}

void CMyRTSPServer::CMyRTSPClientConnection::OnTlsReadable(void* self, int mask) {
    auto* connection = static_cast<CMyRTSPClientConnection*>(self);
    if (connection->fInputTLS->tlsAcceptIsNeeded) {
        const int accepted = connection->fInputTLS->accept(connection->fOurSocket);
        if (accepted == 0) return;
        if (accepted < 0) {
            // The library's text names OpenSSL's reason; no key material.
            const char* why = connection->envir().getResultMsg();
            ERR_clear_error();
            DebugPrintf("RTSPClientSession: %d, TLS handshake failed (%s): closed\n", int(connection->fConnectionId),
                why != nullptr && why[0] != '\0' ? why : "not TLS");
            delete connection;
            return;
        }
        connection->fInputTLS->tlsAcceptIsNeeded = False;
        connection->envir().taskScheduler().unscheduleDelayedTask(connection->mTlsDeadline);
        // The request bound counts from the end of the handshake.
        connection->mRequestSince = NowMs();
        connection->envir().taskScheduler().setBackgroundHandling(
            connection->fOurSocket, SOCKET_READABLE | SOCKET_EXCEPTION, &incomingRequestHandler, connection);
    }
    incomingRequestHandler(connection, mask);
}

int64_t CMyRTSPServer::CMyRTSPClientConnection::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CMyRTSPServer::CMyRTSPClientConnection::handleRequestBytes(int newBytesRead) try {
    mLastActivity = NowMs();
    if (mRequestSince == 0) mRequestSince = mLastActivity;
    // Counted as one more level of the library's own handling, so that it
    // does not delete this connection while we still look at it; the
    // deletion it would have made is made here, as it makes it.
    ++fRecursionCount;
    // The library's close inside a handler closes the input socket only; when
    // the output socket is the same descriptor, the destructor would close
    // that number a second time, by then perhaps another thread's descriptor.
    const int sharedSocket = fClientInputSocket == fClientOutputSocket ? fClientOutputSocket : -1;
    if (newBytesRead <= 0) {
        RTSPClientConnection::handleRequestBytes(newBytesRead);
    } else if (mResumingHeld) {
        mResumingHeld = false;
        HandleRequests(newBytesRead);
    } else if (Tunnelled()) {
        HandleTunnelBytes(newBytesRead);
    } else if (FilterPushBytes(newBytesRead)) {
        HandleRequests(newBytesRead);
    }
    --fRecursionCount;
    if (fRequestBytesAlreadySeen == 0 && !TunnelPartWaits()) mRequestSince = 0;
    if (!fIsActive && fScheduledDelayedTask <= 0) {
        if (fRecursionCount > 0) {
            closeSockets();
        } else {
            if (sharedSocket >= 0 && fClientInputSocket < 0 && fClientOutputSocket == sharedSocket) {
                fClientOutputSocket = -1;
            }
            delete this;
            return;
        }
    }
    if (sharedSocket >= 0 && fClientInputSocket < 0 && fClientOutputSocket == sharedSocket) fClientOutputSocket = -1;
}
TARPON_GUARD_CATCH("CMyRTSPClientConnection::handleRequestBytes")

void CMyRTSPServer::CMyRTSPClientConnection::HandleRequests(int newBytesRead) {
    size_t fresh = size_t(newBytesRead);
    while (fIsActive && fresh > 0) {
        const size_t seen = fRequestBytesAlreadySeen;
        if (mDecisionDeadline != nullptr) {
            // They wait for the answer to the ANNOUNCE; a pusher that does
            // not is cut off before they outgrow the buffer.
            mHeldRequests.append(reinterpret_cast<const char*>(fRequestBuffer) + seen, fresh);
            if (mHeldRequests.size() >= fRequestBufferBytesLeft) RTSPClientConnection::handleRequestBytes(-1);
            return;
        }
        if (mTls && seen == 0) fresh = size_t(MatchRequestScheme(int(fresh)));
        const bool full = LibraryBytes(fresh) >= fRequestBufferBytesLeft;
        bool rtsp = true;
        const size_t whole = WholeRequestLength(fRequestBuffer, seen + fresh, &rtsp);
        if (!rtsp && HandTunnelPost(seen + fresh)) return;
        if (!rtsp || whole == 0 || LibraryBytes(whole - seen) >= fRequestBufferBytesLeft) {
            if (full && rtsp) {
                // The library closes the connection now, without a word.
                const std::string start(reinterpret_cast<const char*>(fRequestBuffer), seen + fresh);
                const size_t lineEnd = start.find("\r\n");
                const bool requestLine =
                    lineEnd != std::string::npos && start.substr(0, lineEnd).find(" RTSP/") != std::string::npos;
                const std::string cseq = HeaderText(start, "CSeq:");
                std::string answer =
                    requestLine ? "RTSP/1.0 413 Request Entity Too Large\r\n" : "RTSP/1.0 400 Bad Request\r\n";
                if (!cseq.empty() && cseq.size() < 64) answer += "CSeq: " + cseq + "\r\n";
                answer += std::string(dateHeader()) + "Connection: close\r\n\r\n";
                DebugPrintf("RTSPClientSession: %u, a request larger than %u bytes: answered %.3s and closed\n",
                    unsigned(fConnectionId), unsigned(REQUEST_BUFFER_SIZE), answer.c_str() + 9);
                SendAnswer(answer.c_str(), answer.size());
            }
            PassToLibrary(int(fresh));
            return;
        }
        // Bytes after this request wait here while the library handles it.
        const std::string after(reinterpret_cast<const char*>(fRequestBuffer) + whole, seen + fresh - whole);
        const std::string request(reinterpret_cast<const char*>(fRequestBuffer), whole);
        if (AnsweredBeforeTheLibrary(request)) {
            resetRequestBuffer();
        } else {
            PassToLibrary(int(whole - seen));
        }
        if (!fIsActive || after.empty()) return;
        std::memcpy(fRequestBuffer + fRequestBytesAlreadySeen, after.data(), after.size());
        fresh = after.size();
    }
}

bool CMyRTSPServer::CMyRTSPClientConnection::AnsweredBeforeTheLibrary(const std::string& request) {
    // A request naming a session counts as that session's sign of life as
    // soon as the library reads it, whatever it answers: on a server with
    // users only one that passes the digest check may.
    if (HeaderValue(request, "Session:") == std::string::npos) return false;
    const size_t methodLength = std::strcspn(request.c_str(), " \t\r\n");
    const std::string method = request.substr(0, std::min<size_t>(methodLength, 32));
    auto& server = static_cast<CMyRTSPServer&>(fOurRTSPServer);
    if (server.getAuthenticationDatabaseForCommand(method.c_str()) == nullptr) return false;
    const std::string cseq = HeaderText(request, "CSeq:");
    // The library's 401 names the CSeq it keeps for the request it handles;
    // its own copy (which it owns and frees) is put back afterwards.
    char const* const kept = fCurrentCSeq;
    fCurrentCSeq = cseq.c_str();
    const bool passed = authenticationOK(method.c_str(), "", request.c_str());
    fCurrentCSeq = kept;
    if (!passed) {
        SendAnswer(Response(), std::strlen(Response()));
        return true;
    }
    // Nor may another user's request keep a named viewer's session alive.
    std::string sessionId = HeaderText(request, "Session:");
    sessionId = sessionId.substr(0, sessionId.find_first_of("; \t"));
    auto* session = static_cast<CMyRTSPClientSession*>(server.lookupClientSession(sessionId.c_str()));
    std::string userName;
    if (session == nullptr || !session->mHasUserName || !ParseAuthorizationUserName(request.c_str(), &userName) ||
        userName == session->mUserName) {
        return false;
    }
    std::string answer = "RTSP/1.0 454 Session Not Found\r\n";
    if (!cseq.empty() && cseq.size() < 64) answer += "CSeq: " + cseq + "\r\n";
    answer += std::string(dateHeader()) + "\r\n";
    SendAnswer(answer.c_str(), answer.size());
    return true;
}

Boolean CMyRTSPServer::CMyRTSPClientConnection::authenticationOK(
    char const* cmdName, char const* urlSuffix, char const* fullRequestStr) {
    // Read before the check, which makes a new nonce when it fails: whether
    // the request names a user and answers the challenge in force (a nonce
    // of an earlier challenge is a retry's, told to try again, no refusal).
    std::string userName;
    const char* nonce = fCurrentAuthenticator.nonce();
    const bool named = fullRequestStr != nullptr && nonce != nullptr &&
                       ParseAuthorizationUserName(fullRequestStr, &userName) && !userName.empty() &&
                       std::strstr(fullRequestStr, ("nonce=\"" + std::string(nonce) + "\"").c_str()) != nullptr;
    const Boolean passed = RTSPClientConnection::authenticationOK(cmdName, urlSuffix, fullRequestStr);
    if (passed || !named) return passed;
    if (CMyServerMediaSession* stream = StreamOfRequest(urlSuffix, fullRequestStr)) {
        stream->ToOwner([name = userName, address = ClientAddressText()](
                            CServerMediaSession& owner) { owner.NotifyLoginRefused(name.c_str(), address.c_str()); });
    }
    return passed;
}

CMyServerMediaSession* CMyRTSPServer::CMyRTSPClientConnection::StreamOfRequest(
    const char* urlSuffix, const char* request) {
    auto& server = static_cast<CMyRTSPServer&>(fOurRTSPServer);
    ServerMediaSession* stream = nullptr;
    if (urlSuffix != nullptr && urlSuffix[0] != '\0') {
        const std::string path(urlSuffix);
        stream = server.getServerMediaSession(path.c_str());
        const size_t slash = path.rfind('/');
        if (stream == nullptr && slash != std::string::npos) {
            stream = server.getServerMediaSession(path.substr(0, slash).c_str());
        }
        // Every stream filed with our servers is one of ours.
        return static_cast<CMyServerMediaSession*>(stream);
    }
    if (request == nullptr) return nullptr;
    std::string sessionId = HeaderText(request, "Session:");
    sessionId = sessionId.substr(0, sessionId.find_first_of("; \t"));
    if (sessionId.empty()) return nullptr;
    auto* session = static_cast<CMyRTSPClientSession*>(server.lookupClientSession(sessionId.c_str()));
    return session != nullptr ? session->BoundStream() : nullptr;
}

void CMyRTSPServer::CMyRTSPClientConnection::SendAnswer(const char* text, size_t length) {
    // Through the connection's TLS state when it has one: clear bytes
    // inside a TLS stream would only break it.
    if (fOutputTLS->isNeeded) {
        (void)!fOutputTLS->write(text, unsigned(length));
    } else {
        (void)!::send(fClientOutputSocket, text, length, MSG_NOSIGNAL);
    }
}

CMyRTSPServer::CMyRTSPClientConnection::~CMyRTSPClientConnection() {
    envir().taskScheduler().unscheduleDelayedTask(mTlsDeadline);
    envir().taskScheduler().unscheduleDelayedTask(mDecisionDeadline);
    if (mFiled) {
        auto& connections = static_cast<CMyRTSPServer&>(fOurServer).mConnections;
        connections.erase(std::remove(connections.begin(), connections.end(), this), connections.end());
        static_cast<CMyRTSPServer&>(fOurServer).CountConnection(-1);
    }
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
    // A push of another connection may still hold the pipe.
    if (mTunnelPipe) mTunnelPipe->SetReportWriter(nullptr);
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

void CMyRTSPServer::CMyRTSPClientConnection::handleCmd_DESCRIBE(
    char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) try {
    RTSPClientConnection::handleCmd_DESCRIBE(urlPreSuffix, urlSuffix, fullRequestStr);
    if (mOnTlsPort) NameTlsPortInAnswer();
}
TARPON_GUARD_CATCH("CMyRTSPClientConnection::handleCmd_DESCRIBE")

int CMyRTSPServer::CMyRTSPClientConnection::MatchRequestScheme(int newBytesRead) {
    // The library redirects a request whose URL scheme does not match how it
    // takes the connection (rtsps:// for its TLS mode, rtsp:// otherwise),
    // to its own RTSP port; but GStreamer writes rtsp:// over TLS, and on a
    // second TLS port the library takes the connection for a plain one.  So
    // the request line gets the scheme the library expects for the stream
    // asked for.  Only the request line changes: a digest covers its own
    // uri= copy.
    char* request = reinterpret_cast<char*>(fRequestBuffer);
    const size_t length = size_t(newBytesRead);
    if (request[0] < 'A' || request[0] > 'Z') return newBytesRead;  // an interleaved frame
    const char* lineEnd = static_cast<const char*>(std::memchr(request, '\n', length));
    const std::string line(request, lineEnd != nullptr ? size_t(lineEnd - request) : length);
    const size_t space = line.find(' ');
    if (space == std::string::npos) return newBytesRead;
    char* url = request + space + 1;
    const bool saysTls = strncasecmp(line.c_str() + space + 1, "rtsps://", 8) == 0;
    const bool saysPlain = strncasecmp(line.c_str() + space + 1, "rtsp://", 7) == 0;
    const bool wantTls = mServer.LibraryServesTls();
    if (saysTls && !wantTls) {
        std::memmove(url + 4, url + 5, length - size_t(url + 5 - request));
        return newBytesRead - 1;
    }
    if (saysPlain && wantTls && length < fRequestBufferBytesLeft) {
        std::memmove(url + 5, url + 4, length - size_t(url + 4 - request));
        url[4] = 's';
        return newBytesRead + 1;
    }
    return newBytesRead;
}

void CMyRTSPServer::CMyRTSPClientConnection::NameTlsPortInAnswer() {
    // The library names its RTSP port in Content-Base, plain; players take
    // their SETUP URLs from it.
    char* plain = mServer.rtspURLPrefix(fOurSocket);
    if (plain == nullptr) return;
    std::string from = std::string("Content-Base: ") + plain;
    delete[] plain;
    const std::string base = "Content-Base: ";
    const size_t schemeEnd = from.find("://");
    if (schemeEnd == std::string::npos || from.back() != '/') return;
    // host[:port], the port left out when it is RTSP's own.
    std::string host = from.substr(schemeEnd + 3, from.size() - schemeEnd - 4);
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
    const std::string to = base + "rtsps://" + host + ":" + std::to_string(mServer.TlsPort()) + "/";
    char* response = reinterpret_cast<char*>(fResponseBuffer);
    char* at = std::strstr(response, from.c_str());
    if (at == nullptr) return;
    const size_t length = std::strlen(response);
    if (length - from.size() + to.size() >= sizeof fResponseBuffer) return;
    std::memmove(at + to.size(), at + from.size(), length - size_t(at - response) - from.size() + 1);
    std::memcpy(at, to.data(), to.size());
}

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
