// The library RTSP server with our connections, client sessions and connection limit.
#include "server/MyRTSPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include <GroupsockHelper.hh>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "publishing/MyServerMediaSubsession.h"
#include "server/MyRTSPClientConnection.h"
#include "server/MyRTSPClientSession.h"
#include "server/MyServerMediaSession.h"
#include "server/PushAcceptor.h"
#include "server/ServerLoops.h"

namespace tarpon {

namespace {

// How often the connections are looked at for the request and idle bounds.
constexpr int64_t kSweepIntervalUs = 250000;

// The library's listening socket, but with SO_REUSEADDR: the library opens
// it without, so the TIME_WAIT entries of the viewers' connections, which
// inherit the flag from it, kept the server from opening its port again for
// a minute after a stop with viewers.  (On Linux the flag never lets a
// second listener share a port that one is listening on.)  The accept queue
// is the system's longest, not the library's 20: a crowd joining at once (or
// a flood beside the viewers) overflowed it while the loop was busy, and the
// kernel then drops the handshake's last packet, so a player that thinks it
// is connected is accepted only when the SYN-ACK is sent again, a second or
// more later, with its request waiting.  port is set to the chosen one when
// it is 0.  -1 on failure, with the result message set.
int OpenListener(UsageEnvironment& env, Port& port, int domain, int backlog = SOMAXCONN) {
    const int socket = setupStreamSocket(env, port, domain, True, True);  // the library's reuse default
    if (socket < 0) return -1;
    if (increaseSendBufferTo(env, socket, 50 * 1024) == 0 || ::listen(socket, backlog) < 0 ||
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

CMyRTSPServer* CMyRTSPServer::createCopy(UsageEnvironment& env, CLoop& loop, CMyRTSPServer& home,
    UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds) {
    return new (std::nothrow) CMyRTSPServer(env, loop, -1, -1, home.fServerPort, authDatabase, reclamationTestSeconds);
}

unsigned CMyRTSPServer::ConnectionCount() const {
    const unsigned here = fClientConnections->numEntries();
    return mLoops != nullptr ? here + mLoops->ConnectionCount() : here;
}

void CMyRTSPServer::Adopt(int clientSocket, const struct sockaddr_storage& clientAddr) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    // Refused or failed, the connection's socket is closed there.
    (void)createNewClientConnection(clientSocket, clientAddr);
}

void CMyRTSPServer::FileCopy(CMyServerMediaSession* copy) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    if (auto* replaced = dynamic_cast<CMyServerMediaSession*>(FiledSession(copy->streamName()))) {
        replaced->FiledWith(nullptr);
        ForgetStream(replaced);
    }
    addServerMediaSession(copy);
    copy->FiledWith(this);
}

std::vector<CMyServerMediaSession*> CMyRTSPServer::Streams() {
    std::vector<CMyServerMediaSession*> streams;
    ServerMediaSessionIterator it(*this);
    while (ServerMediaSession* stream = it.next()) streams.push_back(static_cast<CMyServerMediaSession*>(stream));
    return streams;
}

CMyServerMediaSession* CMyRTSPServer::CopyOf(const CStreamLink* link) {
    ServerMediaSessionIterator streams(*this);
    while (ServerMediaSession* stream = streams.next()) {
        auto* ours = static_cast<CMyServerMediaSession*>(stream);
        if (ours->Link().get() == link) return ours;
    }
    return nullptr;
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
            mAcceptedAny = true;
            // Handed to the loop the client's address chooses, TLS or not (each
            // loop serves TLS as this one does, and shakes hands there), unless
            // pushes are accepted: those stay on this loop, where their state is.
            if (mLoops != nullptr && !(mPush && mPush->Accepting())) {
                const unsigned index = CServerLoops::LoopIndexFor(clientAddr, mLoops->Count());
                if (index != 0) {
                    mLoops->Hand(index, clientSocket, clientAddr);
                    return nullptr;
                }
            }
            const Accepted how = HowToServe(clientSocket);
            if (how == Accepted::Refused) {
                DebugPrintf("CMyRTSPServer: refused a plain RTSP connection: this server speaks TLS only (port %u)\n",
                    unsigned(mTls.port));
                ::close(clientSocket);
                return nullptr;
            }
            auto* connection = new (std::nothrow) CMyRTSPClientConnection(*this, clientSocket, clientAddr, how);
            if (connection == nullptr) return nullptr;
            if (mMaxPerAddress != 0) {
                const std::string& key = connection->AddressKey();
                unsigned same = 0;
                for (CMyRTSPClientConnection* other : mConnections) same += other->AddressKey() == key ? 1 : 0;
                if (same > mMaxPerAddress) {
                    DebugPrintf("CMyRTSPServer: refused a connection from %s: %u open from there, the most allowed\n",
                        key.c_str(), same - 1);
                    delete connection;  // closes the socket; nothing was read
                    return nullptr;
                }
            }
            if (mSweepTask == nullptr) Sweep();
            return connection;
        });
}

bool CMyRTSPServer::EnableTls(const std::string& credentialsName, portNumBits tlsPort, bool tlsOnly, bool srtp) {
    TlsSetup setup;
    setup.enabled = true;
    setup.credentialsName = credentialsName;
    setup.srtp = srtp;
    if (tlsPort == 0 || tlsPort == ntohs(fServerPort.num())) {
        setup.onRtspPort = true;
    } else {
        Port port(tlsPort);
        if (!Listen(port, mTlsListening)) return false;
        setup.port = tlsPort;
        setup.tlsOnly = tlsOnly;
    }
    ApplyTls(setup);
    // Posted after every connection handed over so far and before any
    // handed later: each loop serves a connection as this one would have
    // when it accepted it.
    if (mLoops != nullptr) mLoops->ServeTls(mTls);
    return true;
}

void CMyRTSPServer::ServeTlsLike(const TlsSetup& setup) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    if (setup.enabled && !mTls.enabled) ApplyTls(setup);
}

void CMyRTSPServer::ApplyTls(const TlsSetup& setup) {
    mTls = setup;
    const char* name = mTls.credentialsName.c_str();  // kept by mTls for good, as the library needs
    if (mTls.onRtspPort) {
        // The library's own TLS mode: every connection, and its URLs, rtsps://.
        setTLSState(name, name, mTls.srtp ? True : False, mTls.srtp ? True : False);
    } else if (mTls.tlsOnly) {
        // Every connection served speaks TLS: the library's TLS mode, whose
        // answers say rtsps:// (the connections name the port, see
        // CMyRTSPClientConnection).
        setTLSState(name, name, False, False);
    } else {
        setTLSFileNames(name, name);
    }
}

bool CMyRTSPServer::OpenHttpPort(portNumBits portNumber) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    Port port(portNumber);
    if (mHttpPort != 0 || !Listen(port, mHttpListening)) return false;
    mHttpPort = ntohs(port.num());
    return true;
}

bool CMyRTSPServer::Listen(Port& port, Listening (&pair)[2]) {
    const int socketIPv4 = OpenListener(envir(), port, AF_INET);
    if (socketIPv4 < 0) return false;
    pair[0] = {this, socketIPv4};
    pair[1] = {this, OpenListener(envir(), port, AF_INET6)};
    for (Listening& listening : pair) {
        if (listening.socket < 0) continue;
        envir().taskScheduler().setBackgroundHandling(listening.socket, SOCKET_READABLE, &OnConnection, &listening);
    }
    return true;
}

void CMyRTSPServer::OnConnection(void* listening, int) {
    auto* which = static_cast<Listening*>(listening);
    which->server->incomingConnectionHandlerOnSocket(which->socket);
}

CMyRTSPServer::Accepted CMyRTSPServer::HowToServe(int clientSocket) const {
    if (!mTls.enabled) return Accepted::Plain;
    if (mTls.onRtspPort) return Accepted::Tls;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(clientSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return Accepted::Refused;
    const portNumBits port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    if (port == mTls.port) return Accepted::TlsOnSecondPort;
    if (port == ntohs(fServerPort.num())) return mTls.tlsOnly ? Accepted::Refused : Accepted::Plain;
    // The HTTP tunnel's port.
    return mTls.tlsOnly ? Accepted::TlsOnSecondPort : Accepted::Plain;
}

void CMyRTSPServer::SweepTask(void* self) {
    auto* server = static_cast<CMyRTSPServer*>(self);
    server->mSweepTask = nullptr;
    server->Sweep();
}

void CMyRTSPServer::Sweep() {
    envir().taskScheduler().unscheduleDelayedTask(mSweepTask);
    const int64_t now = CMyRTSPClientConnection::NowMs();
    for (CMyRTSPClientConnection* connection : std::vector<CMyRTSPClientConnection*>(mConnections)) {
        if (connection->InUse()) continue;
        const int64_t since = connection->RequestPendingSince();
        const char* why = nullptr;
        if (mRequestTimeoutMs != 0 && since != 0 && now - since >= int64_t(mRequestTimeoutMs)) {
            why = "no whole request";
        } else if (mIdleTimeoutMs != 0 && !connection->HasSessions() &&
                   now - connection->LastActivity() >= int64_t(mIdleTimeoutMs)) {
            why = "idle, with no session,";
        }
        if (why == nullptr) continue;
        DebugPrintf("RTSPClientSession: %u, closed: %s for too long\n", connection->id(), why);
        delete connection;
    }
    if (!mConnections.empty() && (mRequestTimeoutMs != 0 || mIdleTimeoutMs != 0)) {
        mSweepTask = envir().taskScheduler().scheduleDelayedTask(kSweepIntervalUs, &SweepTask, this);
    }
}

namespace {

void SayGoodbye(ServerMediaSession& stream) {
    ServerMediaSubsessionIterator tracks(stream);
    while (ServerMediaSubsession* track = tracks.next()) {
        // Every track filed with our servers is one of ours.
        if (auto* ours = dynamic_cast<CMyServerMediaSubsession*>(track)) ours->SayGoodbye("end of stream");
    }
}

}  // namespace

void CMyRTSPServer::SayGoodbyeToAll() {
    ServerMediaSessionIterator streams(*this);
    while (ServerMediaSession* stream = streams.next()) SayGoodbye(*stream);
}

CMyRTSPServer::~CMyRTSPServer() {
    // The library closes the client sessions after this; pushes that end
    // then leave the table of streams, which is going, alone.
    if (mPush) mPush->OnServerClosing();
    envir().taskScheduler().unscheduleDelayedTask(mEndTask);
    envir().taskScheduler().unscheduleDelayedTask(mSweepTask);
    for (CMyRTSPClientConnection* connection : mConnections) connection->mFiled = false;
    mConnections.clear();
    // The library's part of the destruction, which comes after this body,
    // closes the streams: by then none may call back into this part.
    ServerMediaSessionIterator streams(*this);
    while (ServerMediaSession* stream = streams.next()) {
        if (auto* ours = dynamic_cast<CMyServerMediaSession*>(stream)) ours->FiledWith(nullptr);
    }
    for (Listening* pair : {mTlsListening, mHttpListening}) {
        for (int i = 0; i < 2; ++i) {
            if (pair[i].socket < 0) continue;
            envir().taskScheduler().disableBackgroundHandling(pair[i].socket);
            ::close(pair[i].socket);
        }
    }
}

void CMyRTSPServer::EndStream(ServerMediaSession* stream) {
    if (mLoops != nullptr) mLoops->EndStream(*static_cast<CMyServerMediaSession*>(stream));
    mEnding.push_back(stream);
    if (mEndTask == nullptr) mEndTask = envir().taskScheduler().scheduleDelayedTask(0, &EndStreamsTask, this);
}

void CMyRTSPServer::ForgetStream(ServerMediaSession* stream) {
    mEnding.erase(std::remove(mEnding.begin(), mEnding.end(), stream), mEnding.end());
}

void CMyRTSPServer::EndStreamsTask(void* self) {
    auto* server = static_cast<CMyRTSPServer*>(self);
    server->mEndTask = nullptr;
    std::vector<ServerMediaSession*> ending;
    ending.swap(server->mEnding);
    for (ServerMediaSession* stream : ending) {
        SayGoodbye(*stream);
        // May destroy the stream (its last client session goes): its name is
        // looked at first.  Removed by name only when the name still files
        // this stream, not one that replaced it.
        const bool filed = server->FiledSession(stream->streamName()) == stream;
        server->closeAllClientSessionsForServerMediaSession(stream);
        if (filed) server->removeServerMediaSession(stream);
    }
}

RTSPServer::ClientSession* CMyRTSPServer::createNewClientSession(u_int32_t sessionId) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    return GuardOr("CMyRTSPServer::createNewClientSession", static_cast<RTSPServer::ClientSession*>(nullptr),
        [&]() -> RTSPServer::ClientSession* { return new (std::nothrow) CMyRTSPClientSession(*this, sessionId); });
}

}  // namespace tarpon
