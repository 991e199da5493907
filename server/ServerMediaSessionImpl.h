// CServerMediaSession: one stream that the host publishes
// (IServerMediaSession): a named set of tracks behind a library
// CMyServerMediaSession, and the host's viewer callback.
//
// Created by IManager::CreateServerMediaSession.  AddSubsession is marshalled
// to the manager's loop thread; SetCallback runs on the caller's thread under
// mCallbackLock, which also serialises the join and leave notifications that
// client sessions send on the loop thread.
#pragma once

#include <string>

#include <mutex>

#include "../core/Loop.h"
#include "../core/ComObject.h"
#include "../include/Tarpon.h"

class UsageEnvironment;

namespace tarpon {

class CLoop;
class CMyServerMediaSession;

class CServerMediaSession : public ComObject<IServerMediaSession, ClassKind::ServerMediaSession> {
public:
    CServerMediaSession() = default;

    // IServerMediaSession
    HRESULT AddSubsession(IServerMediaSubsession* subsession) override;  // marshalled; subsession borrowed
    HRESULT SetCallback(IServerMediaSessionCB* callback) override;       // direct; keeps its own reference

    virtual HRESULT AddSubsessionImpl(IServerMediaSubsession* subsession);

    // Set-up, on the loop thread.  manager is borrowed.
    void Initialize(CLoop* loop, UsageEnvironment& environment, BSTR streamName, BSTR info,
                    BSTR description);

    CLoop* MarshalLoop() { return mLoop.Get(); }

    // ---- For the server and its client sessions (loop thread) ----
    // The library session, null before set-up and after its server closed it.
    CMyServerMediaSession* LibrarySession() const { return mSession; }
    bool OwnsSession() const { return mOwnsSession; }
    // The server has taken the library session over.
    void SessionHandedOver() { mOwnsSession = false; }
    // Called by the library session as it is destroyed.
    void LibrarySessionClosed(CMyServerMediaSession* session);

    // Report a viewer to the host's callback, if one is set.
    // A callback object that answers IServerMediaSessionAddressCB hears the
    // address as text through it instead.
    void NotifyJoinSession(const char* userName, ULONG clientAddress, const std::string& addressText);
    void NotifyLeaveSession(const char* userName, ULONG clientAddress, const std::string& addressText);
    // Every viewer, once per RTSP session, to a callback that answers
    // IServerMediaSessionViewerCB.
    void NotifyViewer(bool joined, ULONG sessionId, const char* address, const char* userName);

protected:
    ~CServerMediaSession() override;

private:
    static void ReleaseSessionOnLoop(void* self);

    LoopRef mLoop;                       // one reference held
    CMyServerMediaSession* mSession = nullptr;  // loop thread only
    bool mOwnsSession = true;                   // loop thread only
    std::recursive_mutex mCallbackLock;         // guards mCallback; held while a notification runs
    IServerMediaSessionCB* mCallback = nullptr;  // one reference held
};

}  // namespace tarpon
