// CServerMediaSession: one stream that the host publishes
// (IServerMediaSession): a named set of tracks behind a library
// CMyServerMediaSession, and the host's viewer callback.
//
// Created by IManager::CreateServerMediaSession.  AddSubsession is marshalled
// to the manager's loop thread; SetCallback runs on the caller's thread.  The
// join and leave notifications run on the loop thread with no lock held
// (those of viewers on a server's other loops are posted there first): each
// holds a reference on this stream and on the callback for the call, so a
// host may release its last reference to the stream, or change its callback,
// inside the callback.  SetCallback from another thread returns only once no
// notification is running (after it, the previous callback hears nothing).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"

class UsageEnvironment;

namespace tarpon {

class CLoop;
class CMyServerMediaSession;
struct CStreamLink;

class CServerMediaSession : public ComObject<IServerMediaSession, ClassKind::ServerMediaSession> {
public:
    CServerMediaSession() = default;

    // IServerMediaSession
    HRESULT AddSubsession(IServerMediaSubsession* subsession) override;  // marshalled; subsession borrowed
    HRESULT SetCallback(IServerMediaSessionCB* callback) override;       // direct; keeps its own reference

    virtual HRESULT AddSubsessionImpl(IServerMediaSubsession* subsession);

    // Set-up, on the loop thread.  loop is borrowed for the call; the stream
    // then owns a reference on it (mLoop).
    void Initialize(CLoop* loop, UsageEnvironment& environment, BSTR streamName, BSTR info, BSTR description);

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
    // address as text through it instead (the optional callbacks are asked
    // for once, by SetCallback).
    void NotifyJoinSession(const char* userName, ULONG clientAddress, const std::string& addressText);
    void NotifyLeaveSession(const char* userName, ULONG clientAddress, const std::string& addressText);
    // Every viewer, once per RTSP session, to a callback that answers
    // IServerMediaSessionViewerCB.
    void NotifyViewer(bool joined, ULONG sessionId, const char* address, const char* userName);
    // A request about the stream with digest credentials was answered 401,
    // to a callback that answers IServerMediaSessionLoginCB.
    void NotifyLoginRefused(const char* userName, const char* address);

protected:
    ~CServerMediaSession() override;

private:
    // The host's callback object and the optional callbacks it answered,
    // each owning one reference.
    struct CallbackSet {
        ComPtr<IServerMediaSessionCB> plain;
        ComPtr<IServerMediaSessionAddressCB> address;  // null: not answered
        ComPtr<IServerMediaSessionViewerCB> viewers;   // null: not answered
        ComPtr<IServerMediaSessionLoginCB> logins;     // null: not answered
    };
    // The same, borrowed for one notification.
    struct CallbackView {
        IServerMediaSessionCB* plain = nullptr;
        IServerMediaSessionAddressCB* address = nullptr;
        IServerMediaSessionViewerCB* viewers = nullptr;
        IServerMediaSessionLoginCB* logins = nullptr;
    };

    static void ReleaseSessionOnLoop(void* self);
    // Calls emit with the callbacks (borrowed for the call), or nothing when
    // none is set or the stream is being destroyed.
    template <class Emit>
    void Notify(Emit&& emit);
    void NotifyNamedViewer(bool joined, const char* userName, ULONG clientAddress, const std::string& addressText);

    LoopRef mLoop;                              // owns one reference
    CMyServerMediaSession* mSession = nullptr;  // loop thread only
    // Shared with the library session and its copies on a server's other
    // loops; its owner is cleared, on the loop thread, as this goes.
    std::shared_ptr<CStreamLink> mLink;
    bool mOwnsSession = true;                    // loop thread only
    std::mutex mCallbackLock;                    // guards mCallbacks and mRunningNotifications; no call out under it
    std::condition_variable mNotificationsDone;  // mRunningNotifications fell to zero
    CallbackSet mCallbacks;
    int mRunningNotifications = 0;  // notifications between their start and their end
};

}  // namespace tarpon
