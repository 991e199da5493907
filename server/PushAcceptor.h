// CPushAcceptor: what a server knows about pushed streams: the host's push
// options and callback (IServerPush), the pushes under way by name, and the
// handling of ANNOUNCE, which checks the request, the user's publish right
// and the name, builds the announced session and asks the host.
//
// Created by CServer when the host first reaches IServerPush; shared by the
// library server (which holds it while it lives) and every push session (so
// that the sessions the library closes last, as the server goes, still find
// it).  Loop thread only.
#pragma once

#include <sys/socket.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "core/Loop.h"
#include "server/MyRTSPServer.h"

class ServerMediaSession;

namespace tarpon {

class CLoop;
class CPushSession;
class CUserAuthenticationDatabase;

class CPushAcceptor : public std::enable_shared_from_this<CPushAcceptor> {
public:
    // server and users borrowed: the server tells ServerClosing before it
    // goes; the host keeps the user table (may be null) longer than the
    // server.  loop borrowed for the call (a reference is kept).
    CPushAcceptor(CMyRTSPServer* server, CLoop* loop, CUserAuthenticationDatabase* users);

    ULONG Options() const { return mOptions; }
    void SetOptions(ULONG options) { mOptions = options; }
    bool Accepting() const { return mServer != nullptr && (mOptions & TARPON_PUSH_ACCEPT) != 0; }
    // callback borrowed; a reference is kept.
    void SetCallback(IServerPushCB* callback) { mCallback = ComPtr<IServerPushCB>(callback); }
    ULONG Count() const { return ULONG(mPushes.size()); }

    // ANNOUNCE on connection: either the announced push, accepted, or null
    // with the refusal composed on the connection.
    std::unique_ptr<CPushSession> HandleAnnounce(CMyRTSPServer::CMyRTSPClientConnection& connection);
    // The host's answer to a push whose OnAnnounce returned
    // TARPON_S_PUSH_DEFERRED (IServerPushDecision::DecidePush); false when
    // the push of session waits for none.
    bool Decide(IMediaSession* session, HRESULT answer);

    // ---- For the push sessions ----
    CLoop* Loop() const { return mLoop.Get(); }
    // Null once the server is closing.
    CMyRTSPServer* Server() const { return mServer; }
    bool ServerClosing() const { return mServer == nullptr; }
    // The push leaves the table of names (it has ended).
    void Forget(CPushSession* push);
    // Tells the host that a push it accepted ended.
    void NotifyEnded(const std::string& name, LONG reason);
    // Files stream (a library session of a republished push) with the
    // server, and takes it out again: its viewers' connections are closed
    // first, so that they see the end at once.
    void File(ServerMediaSession* stream);
    // spare: a connection not to close (its request is being handled), or null.
    void Unfile(ServerMediaSession* stream, const void* spare);
    // Whether a stream filed under name is one of the pushes' own.
    bool IsRepublished(ServerMediaSession* stream) const;

    // The server is going: pushes that end from now on leave its table alone.
    void OnServerClosing() { mServer = nullptr; }

private:
    CMyRTSPServer* mServer;
    LoopRef mLoop;                        // owns one reference
    CUserAuthenticationDatabase* mUsers;  // borrowed, see the constructor
    ULONG mOptions = 0;
    ComPtr<IServerPushCB> mCallback;               // owns one reference; null: accept all
    std::map<std::string, CPushSession*> mPushes;  // borrowed: each push forgets itself as it ends
    // The push whose OnAnnounce is under way (borrowed for the call), and an
    // answer the host gave from inside it.
    CPushSession* mAnnouncing = nullptr;
    bool mAnsweredEarly = false;
    HRESULT mEarlyAnswer = S_OK;
    // The library sessions of republished pushes (borrowed: filed with the
    // server until Unfile).
    std::set<ServerMediaSession*> mRepublished;
};

}  // namespace tarpon
