// A published stream: its tracks and the host's viewer notifications.
#include "server/ServerMediaSessionImpl.h"

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>

#include "core/Marshal.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"
#include "publishing/MyServerMediaSubsession.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "server/MyRTSPServer.h"
#include "server/MyServerMediaSession.h"
#include "server/ServerLoops.h"

namespace tarpon {

namespace {

// The server's error lines name "ServerImpl" for the server and its streams
// alike: a fixed text of the module's message list that hosts match.
constexpr char kSourceFile[] = "ServerImpl";

// The optional interface I of a host's callback object, or null when it does
// not answer it.  callback is borrowed.
template <class I>
ComPtr<I> OptionalCallbackOf(IServerMediaSessionCB* callback) {
    I* answered = nullptr;
    if (callback == nullptr || FAILED(callback->QueryInterface(I::iid, reinterpret_cast<void**>(&answered)))) {
        return ComPtr<I>();
    }
    return ComPtr<I>::Attach(answered);
}

}  // namespace

CServerMediaSession::~CServerMediaSession() {
    // mSession may be cleared by the loop at any time (its server closing
    // it), so it is only looked at there.
    RunClose(mLoop.Get(), &ReleaseSessionOnLoop, this);
    // No notification runs now (each holds a reference on this stream), and
    // no other thread can reach the callbacks: released outside the lock.
    CallbackSet callbacks;
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        callbacks = std::move(mCallbacks);
    }
}

void CServerMediaSession::ReleaseSessionOnLoop(void* self) {
    auto* owner = static_cast<CServerMediaSession*>(self);
    // The copies' callbacks, posted to this thread, find the stream gone.
    if (owner->mLink) owner->mLink->owner = nullptr;
    CMyServerMediaSession* session = owner->mSession;
    if (session == nullptr) return;
    if (owner->mOwnsSession) {
        // Closes every library subsession added to it as well.
        Medium::close(session);
    } else {
        // The host's stream has ended: no notification may reach us now, and
        // its viewers are told (RTCP BYE) before their sessions close.
        session->OwnerGone();
        if (CMyRTSPServer* server = session->Server()) server->EndStream(session);
    }
    owner->mSession = nullptr;
}

void CServerMediaSession::Initialize(
    CLoop* loop, UsageEnvironment& environment, BSTR streamName, BSTR info, BSTR description) {
    const NarrowString descriptionText = NarrowFromBstr(description);
    const NarrowString infoText = NarrowFromBstr(info);
    const NarrowString nameText = NarrowFromBstr(streamName);
    mSession =
        CMyServerMediaSession::createNew(environment, this, nameText.CStr(), infoText.CStr(), descriptionText.CStr());
    CHECK_HR(mSession != nullptr ? S_OK : E_OUTOFMEMORY);
    mLink = std::make_shared<CStreamLink>();
    mLink->owner = this;
    mLink->home = loop;
    mSession->SetLink(mLink);
    mLoop = loop;
}

void CServerMediaSession::LibrarySessionClosed(CMyServerMediaSession* session) {
    if (mSession == session) mSession = nullptr;
}

HRESULT CServerMediaSession::AddSubsession(IServerMediaSubsession* subsession) {
    return MarshalCall(this, &CServerMediaSession::AddSubsessionImpl, subsession);
}

HRESULT CServerMediaSession::AddSubsessionImpl(IServerMediaSubsession* subsession) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServerMediaSession::AddSubsessionImpl", [&]() -> HRESULT {
        CServerMediaSubsession* track = ImplementationOf<CServerMediaSubsession>(subsession);
        // A session closed by its server, or a track whose library
        // subsession went with a closed session, has nothing to add.
        CMyServerMediaSubsession* librarySubsession = track->LibrarySubsession();
        if (mSession == nullptr || librarySubsession == nullptr) throw ComError(E_POINTER);
        if (!track->OwnsSubsession()) return S_OK;  // already part of a session
        // Library objects of another manager's loop must not be mixed in.
        CHECK_HR(&librarySubsession->envir() == &mSession->envir() ? S_OK : E_INVALIDARG);
        if (mSession->addSubsession(librarySubsession)) {
            librarySubsession->KeepOwnerAlive();
            // A stream already served on several loops gets the track on each.
            CMyRTSPServer* server = mSession->Server();
            if (server != nullptr && server->Loops() != nullptr)
                server->Loops()->AddTrack(*mSession, *librarySubsession);
        }
        track->SubsessionHandedOver();
        return S_OK;
    });
}

HRESULT CServerMediaSession::SetCallback(IServerMediaSessionCB* callback) {
    // The optional callbacks are asked for once, here; the queries and the
    // references taken and dropped are host code, so all of it runs outside
    // the lock.
    CallbackSet next;
    next.plain = ComPtr<IServerMediaSessionCB>(callback);
    next.address = OptionalCallbackOf<IServerMediaSessionAddressCB>(callback);
    next.viewers = OptionalCallbackOf<IServerMediaSessionViewerCB>(callback);
    next.logins = OptionalCallbackOf<IServerMediaSessionLoginCB>(callback);
    CallbackSet previous;
    {
        std::unique_lock<std::mutex> lock(mCallbackLock);
        if (callback != mCallbacks.plain.Get()) {
            previous = std::move(mCallbacks);
            mCallbacks = std::move(next);
        }
        // Notifications run on the loop thread only; one that this call is
        // made from (a host changing its callback inside it) goes on with the
        // callback it started with.
        if (mLoop == nullptr || !mLoop->IsLoopThread()) {
            mNotificationsDone.wait(lock, [this] { return mRunningNotifications == 0; });
        }
    }
    return S_OK;
}

template <class Emit>
void CServerMediaSession::Notify(Emit&& emit) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    // ref, unlock, emit: the host may drop its last reference to this stream
    // inside the callback, so the stream is held until the call is over.
    if (!TryAddRef()) return;  // the last Release is destroying it on another thread
    ComPtr<IServerMediaSession> self = ComPtr<IServerMediaSession>::Attach(this);
    CallbackView current;
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        if (!mCallbacks.plain) return;
        current = {mCallbacks.plain.Get(), mCallbacks.address.Get(), mCallbacks.viewers.Get(), mCallbacks.logins.Get()};
        ++mRunningNotifications;
    }
    {
        // Safe outside the lock: a SetCallback that replaces these waits for
        // this notification before releasing them, unless it runs inside it,
        // and the destructor cannot run while self is held.
        ComPtr<IServerMediaSessionCB> keep(current.plain);
        emit(current);
    }
    {
        std::lock_guard<std::mutex> lock(mCallbackLock);
        --mRunningNotifications;
    }
    mNotificationsDone.notify_all();
    // self goes last: it may destroy this stream.
}

void CServerMediaSession::NotifyJoinSession(const char* userName, ULONG clientAddress, const std::string& addressText) {
    NotifyNamedViewer(true, userName, clientAddress, addressText);
}

void CServerMediaSession::NotifyLeaveSession(
    const char* userName, ULONG clientAddress, const std::string& addressText) {
    NotifyNamedViewer(false, userName, clientAddress, addressText);
}

void CServerMediaSession::NotifyNamedViewer(
    bool joined, const char* userName, ULONG clientAddress, const std::string& addressText) {
    Notify([&](const CallbackView& callbacks) {
        ScopedBstr name(BstrFromNarrow(userName));
        if (callbacks.address != nullptr) {
            ScopedBstr address(BstrFromNarrow(addressText.c_str()));
            if (joined) {
                callbacks.address->OnJoinSessionFrom(name.Get(), address.Get());
            } else {
                callbacks.address->OnLeaveSessionFrom(name.Get(), address.Get());
            }
        } else if (joined) {
            callbacks.plain->OnJoinSession(name.Get(), clientAddress);
        } else {
            callbacks.plain->OnLeaveSession(name.Get(), clientAddress);
        }
    });
}

void CServerMediaSession::NotifyViewer(bool joined, ULONG sessionId, const char* address, const char* userName) {
    Notify([&](const CallbackView& callbacks) {
        if (callbacks.viewers == nullptr) return;
        ScopedBstr addressText(BstrFromNarrow(address));
        ScopedBstr name(BstrFromNarrow(userName));
        if (joined) {
            callbacks.viewers->OnViewerJoined(sessionId, addressText.Get(), name.Get());
        } else {
            callbacks.viewers->OnViewerLeft(sessionId, addressText.Get(), name.Get());
        }
    });
}

void CServerMediaSession::NotifyLoginRefused(const char* userName, const char* address) {
    Notify([&](const CallbackView& callbacks) {
        if (callbacks.logins == nullptr) return;
        ScopedBstr name(BstrFromNarrow(userName));
        ScopedBstr addressText(BstrFromNarrow(address));
        callbacks.logins->OnLoginRefused(name.Get(), addressText.Get());
    });
}

}  // namespace tarpon
