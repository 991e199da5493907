// CMyServerMediaSession: the library session behind a published stream, with
// a link back to the CServerMediaSession that made it, through which client
// sessions reach the host's callback.
//
// Created by CServerMediaSession::Initialize on the loop thread; closed
// there by its CServerMediaSession while unpublished, afterwards by its
// server.  Loop thread only.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CMyRTSPServer;
class CServerMediaSession;

class CMyServerMediaSession : public ServerMediaSession {
public:
    static CMyServerMediaSession* createNew(UsageEnvironment& env, CServerMediaSession* owner, char const* streamName,
        char const* info, char const* description) {
        return new CMyServerMediaSession(env, owner, streamName, info, description);
    }

    // The component object, or null once the host has released it while the
    // server still serves the stream: notifications then go nowhere.
    CServerMediaSession* Owner() const { return mOwner; }
    void OwnerGone() { mOwner = nullptr; }

    // The server this stream was filed with (borrowed: a server closes its
    // streams before it goes), or null while unpublished.
    CMyRTSPServer* Server() const { return mServer; }
    void FiledWith(CMyRTSPServer* server) { mServer = server; }

protected:
    CMyServerMediaSession(UsageEnvironment& env, CServerMediaSession* owner, char const* streamName, char const* info,
        char const* description)
        : ServerMediaSession(env, streamName, info, description, False, nullptr), mOwner(owner) {}
    ~CMyServerMediaSession() override;

private:
    CServerMediaSession* mOwner;  // borrowed: the owner destroys this session before it goes
    CMyRTSPServer* mServer = nullptr;
};

}  // namespace tarpon
