// CServerLoops: the loops beyond the manager's that carry a server's viewers
// (IServerLoops).  Each of them runs a library server of its own
// (CMyRTSPServer, made without a listening socket) in its own environment,
// with a copy of every stream published on the server: the same tracks, so
// the same frame queues, read by viewers on every loop.  The manager's loop
// keeps the listening sockets and accepts; each connection is handed to the
// loop its client's IP address chooses (LoopIndexFor), so both halves of an
// HTTP tunnel meet on one loop.  TLS connections are handed over too, and
// shake hands on their own loop: every loop serves TLS as the manager's
// does.  Streams filed, tracks added, streams ended and TLS enabled reach
// every loop as tasks posted in order (so before any connection accepted
// after them); the host callbacks of the
// viewers on those loops come back to the manager's loop as posted tasks
// (CMyServerMediaSession::ToOwner).
//
// Created and closed by CServer, on the manager's loop thread, which alone
// calls it.  The manager's loop waits for the other loops (closing them);
// those never wait for the manager's loop, so neither can stall the other.
// Every loop starts and stops with the manager's (CLoop::AddFollower).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "core/Loop.h"
#include "server/MyRTSPServer.h"

namespace tarpon {

class CMyServerMediaSession;
class CMyServerMediaSubsession;

class CServerLoops {
public:
    // The most loops a server runs, and the most that a count of 0 (one per
    // core) gives: past that the single accepting loop and the tracks' queue
    // locks, not the sending, bound a stream, and every loop costs a thread
    // and a copy of every stream.
    static constexpr ULONG kMaxLoops = 64;
    static constexpr ULONG kMaxLoopsPerCore = 16;
    // The count a host's request stands for (0: one per core, capped);
    // E_INVALIDARG past kMaxLoops.
    static HRESULT Resolve(ULONG requested, ULONG* count);
    // Which of count loops serves a client of this address (0: the
    // manager's).  The IP address alone decides: an IPv4 address and its
    // IPv6-mapped form choose the same.
    static unsigned LoopIndexFor(const struct sockaddr_storage& address, unsigned count);

    // home: the manager loop's server (borrowed: the CServer closes this
    // object before it).  database borrowed as for the server.
    CServerLoops(CMyRTSPServer& home, UserAuthenticationDatabase* database, unsigned reclamationSeconds);
    ~CServerLoops();
    CServerLoops(const CServerLoops&) = delete;
    CServerLoops& operator=(const CServerLoops&) = delete;

    // Makes count - 1 loops and their servers and files every stream of
    // home with each.  Throws ComError (nothing is left running then).
    void Start(unsigned count);
    // Tells the viewers of the other loops that their streams end, closes
    // their servers and joins the loops' threads.
    void Close();

    unsigned Count() const { return unsigned(mExtras.size()) + 1; }
    // The connections open on the other loops, and those handed to them and
    // not yet made there.  Any thread.
    unsigned ConnectionCount() const;

    // Hands an accepted connection to loop index (1..Count()-1), which serves
    // it; the socket is closed when that loop has stopped.
    void Hand(unsigned index, int socket, const struct sockaddr_storage& address);
    // stream (filed with home, borrowed for the call) is filed with every
    // other loop, replacing a stream of the same name there.
    void FileStream(CMyServerMediaSession& stream);
    // track (borrowed for the call) was added to stream after it was filed.
    void AddTrack(CMyServerMediaSession& stream, CMyServerMediaSubsession& track);
    // stream ends on every other loop as on home (EndStream).
    void EndStream(CMyServerMediaSession& stream);
    // Every other loop serves TLS as home does (setup: home's, copied): the
    // same credentials, found by name (live555/TlsServerCredentials.h), so
    // the certificate stays loaded once; home keeps the listening sockets.
    void ServeTls(const CMyRTSPServer::TlsSetup& setup);
    // The bounds of IServerRequestLimits, for every other loop.
    void SetLimits(unsigned requestTimeoutMs, unsigned idleTimeoutMs, unsigned maxPerAddress);

private:
    struct Extra {
        CLoop* loop = nullptr;            // owns one reference
        CMyRTSPServer* server = nullptr;  // owns; that loop's thread only
    };
    // What makes a track's subsession on another loop: the track, kept
    // alive by the reference until the copy holds its own.
    struct TrackRecipe;
    static std::vector<TrackRecipe> RecipesOf(CMyServerMediaSession& stream);
    void FileStreamOn(Extra& extra, CMyServerMediaSession& stream);

    CMyRTSPServer& mHome;
    UserAuthenticationDatabase* mDatabase;  // borrowed (see the constructor)
    unsigned mReclamationSeconds;
    std::vector<Extra> mExtras;  // manager's loop thread only
    // Connections handed over (Hand) whose loop has not made them yet: a
    // burst of accepts sees them against the connection limit.
    std::atomic<unsigned> mHandedOver{0};
};

}  // namespace tarpon
