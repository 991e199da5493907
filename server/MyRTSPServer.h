// CMyRTSPServer: the library RTSP server behind a CServer.  It listens on the
// host's port (IPv4, and IPv6 where the machine has it), answers the RTSP
// requests for the streams filed with it, and optionally accepts RTSP
// tunnelled over HTTP on a second port, and RTSP over TLS, on the RTSP port
// itself or on a port of its own.
//
// Created by CServer::Initialize and closed by CServer, on the loop thread;
// the library runs it on that thread only.  A server that spreads its
// viewers over several loops (server/ServerLoops.h) has a copy of this one
// on each other loop, made by createCopy: no listening socket, the streams
// filed as copies, and the connections handed over by the one that accepts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <liveMedia.hh>

#include "core/Loop.h"

namespace tarpon {

class CMyServerMediaSession;
class CPushAcceptor;
class CServerLoops;
struct CStreamLink;

class CMyRTSPServer : public RTSPServer {
public:
    // port in network order; authDatabase borrowed (may be null); loop
    // borrowed: env's, kept alive by the CServer that closes this server.
    // Null when the listening socket cannot be opened.
    static CMyRTSPServer* createNew(UsageEnvironment& env, CLoop& loop, Port port,
        UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds);

    // A server on loop (env's) that serves the connections home hands it
    // (Adopt), under home's port and user table (database, borrowed as for
    // createNew).  Null when out of memory.
    static CMyRTSPServer* createCopy(UsageEnvironment& env, CLoop& loop, CMyRTSPServer& home,
        UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds);

    // ---- Several loops ----
    // The other loops of this (accepting) server, borrowed: the CServer
    // closes them before this server; null while there are none.
    void SetLoops(CServerLoops* loops) { mLoops = loops; }
    CServerLoops* Loops() const { return mLoops; }
    // Whether a connection was ever accepted.
    bool AcceptedAny() const { return mAcceptedAny; }
    // A copy's: serves a connection accepted by its home server.
    void Adopt(int clientSocket, const struct sockaddr_storage& clientAddr);
    // A copy's: files copy (a stream's copy made on this loop), replacing
    // one of the same name.
    void FileCopy(CMyServerMediaSession* copy);
    // Every stream filed here (each borrowed: the server closes them).
    std::vector<CMyServerMediaSession*> Streams();
    // A copy's: the copy of the stream of link filed here, or null.
    CMyServerMediaSession* CopyOf(const CStreamLink* link);
    // The connections open here.  Any thread.
    unsigned OpenConnections() const { return mOpenConnections.load(std::memory_order_relaxed); }
    void CountConnection(int change) { mOpenConnections.fetch_add(unsigned(change), std::memory_order_relaxed); }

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
    // The bounds of IServerRequestLimits, in milliseconds (0: none), and the
    // most connections from one address (0: no limit).
    void SetRequestTimeout(unsigned ms) {
        mRequestTimeoutMs = ms;
        Sweep();
    }
    unsigned RequestTimeout() const { return mRequestTimeoutMs; }
    void SetIdleTimeout(unsigned ms) {
        mIdleTimeoutMs = ms;
        Sweep();
    }
    unsigned IdleTimeout() const { return mIdleTimeoutMs; }
    void SetMaxConnectionsPerAddress(unsigned value) { mMaxPerAddress = value; }
    unsigned MaxConnectionsPerAddress() const { return mMaxPerAddress; }
    // The library files every connection it makes until it destroys it;
    // those of the other loops count too.
    unsigned ConnectionCount() const;

    // Serves TLS with the credentials filed under credentialsName
    // (live555/TlsServerCredentials.h), which the server keeps for good.
    // tlsPort 0: on the RTSP and tunnel ports; otherwise on a listening port
    // of its own (host order), with tlsOnly refusing the plain RTSP port.
    // False with the result message set when the port cannot be opened.
    // Every other loop of this server (SetLoops) serves TLS the same way.
    bool EnableTls(const std::string& credentialsName, portNumBits tlsPort, bool tlsOnly, bool srtp);
    bool TlsEnabled() const { return mTls.enabled; }

    // Accepts RTSP tunnelled over HTTP (and plain RTSP) on port as well, in
    // place of the library's setUpTunnelingOverHTTP, whose accept queue is
    // short (see OpenListener).  false when the port cannot be opened on
    // IPv4.  Loop thread only; the accepting server only.
    bool OpenHttpPort(portNumBits port);
    // The HTTP tunnel's port, 0 while there is none.
    portNumBits HttpPort() const { return mHttpPort; }
    // How a server serves TLS, the same on each of its loops.
    struct TlsSetup {
        bool enabled = false;
        bool onRtspPort = false;
        bool tlsOnly = false;
        bool srtp = false;
        portNumBits port = 0;  // host order; 0 without a second port
        std::string credentialsName;
    };
    const TlsSetup& Tls() const { return mTls; }
    // A copy's: serves TLS as its home server does (setup, from Tls()) on
    // the connections handed to it; it listens on no port of its own.
    void ServeTlsLike(const TlsSetup& setup);
    // The RTSP port, host order.
    portNumBits RtspPort() const { return ntohs(fServerPort.num()); }
    // How a connection accepted on socket is to be served.
    enum class Accepted { Plain, Tls, TlsOnSecondPort, Refused };
    Accepted HowToServe(int clientSocket) const;
    // The rtsps:// prefix for answers on the second port: rtsps://host:port/.
    portNumBits TlsPort() const { return mTls.port; }
    // Whether the library itself takes its connections for TLS ones (its
    // answers say rtsps://, and it redirects requests for rtsp:// URLs).
    bool LibraryServesTls() const { return mTls.onRtspPort || mTls.tlsOnly; }
    // Tells every viewer of every stream that the stream has ended (RTCP BYE
    // on each track), as the server is about to close.
    void SayGoodbyeToAll();
    // Ends one stream filed here soon, from a task of its own (the host may
    // release the stream from inside a request of one of its viewers): BYE
    // to its viewers, their sessions closed, and the stream no longer served.
    // stream is borrowed; one destroyed before the task ran is forgotten.
    void EndStream(ServerMediaSession* stream);
    void ForgetStream(ServerMediaSession* stream);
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
    // A listening socket of ours beside the library's RTSP port (the HTTP
    // tunnel's, the TLS port's), whose connections are served as the RTSP
    // port's are.  The socket is owned (closed by the destructor); -1 when
    // there is none (always on a copy: its home accepts for it).
    struct Listening {
        CMyRTSPServer* server = nullptr;
        int socket = -1;
    };
    // Opens port's IPv4 and IPv6 listening sockets into pair (the IPv6 one
    // where the machine has it) and serves their connections; false, with
    // nothing open, when the IPv4 one cannot be opened.
    bool Listen(Port& port, Listening (&pair)[2]);
    static void OnConnection(void* listening, int mask);

    // The library's TLS state of this server's connections, from setup.
    void ApplyTls(const TlsSetup& setup);

    // Loop thread only.
    TlsSetup mTls;
    Listening mTlsListening[2];
    Listening mHttpListening[2];
    portNumBits mHttpPort = 0;
    static void EndStreamsTask(void* self);
    // Closes the connections past a bound, and looks again in a while
    // while there are connections and bounds.
    void Sweep();
    static void SweepTask(void* self);

    CLoop& mLoop;                    // borrowed (see createNew)
    CServerLoops* mLoops = nullptr;  // borrowed (see SetLoops); loop thread only
    bool mAcceptedAny = false;       // loop thread only
    std::atomic<unsigned> mOpenConnections{0};
    unsigned mMaxConnections = 0;          // loop thread only
    std::shared_ptr<CPushAcceptor> mPush;  // loop thread only
    unsigned mRequestTimeoutMs = 5000;
    unsigned mIdleTimeoutMs = 60000;
    unsigned mMaxPerAddress = 0;
    // Every connection of ours that is open (each borrowed: it leaves the
    // list as it is destroyed), and the sweep's task.  Loop thread only.
    std::vector<CMyRTSPClientConnection*> mConnections;
    TaskToken mSweepTask = nullptr;
    // The streams EndStream was asked to end (borrowed, see EndStream) and
    // the task that ends them.  Loop thread only.
    std::vector<ServerMediaSession*> mEnding;
    TaskToken mEndTask = nullptr;
};

}  // namespace tarpon
