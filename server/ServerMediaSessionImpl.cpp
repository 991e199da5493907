#include "ServerMediaSessionImpl.h"

#include <liveMedia.hh>

#include "../core/ComPtr.h"
#include "../core/Marshal.h"
#include "../platform/Bstr.h"
#include "../publishing/MyServerMediaSubsession.h"
#include "../publishing/ServerMediaSubsessionImpl.h"
#include "MyServerMediaSession.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ServerImpl";

// The host callback's optional interface that takes the viewer's address as
// text; null when it does not answer it.  callback is borrowed.
ComPtr<IServerMediaSessionAddressCB> AddressCallbackOf(IServerMediaSessionCB* callback) {
    IServerMediaSessionAddressCB* withText = nullptr;
    if (FAILED(callback->QueryInterface(IServerMediaSessionAddressCB::iid, reinterpret_cast<void**>(&withText)))) {
        return ComPtr<IServerMediaSessionAddressCB>();
    }
    return ComPtr<IServerMediaSessionAddressCB>::Attach(withText);
}

}  // namespace

CServerMediaSession::~CServerMediaSession() {
    // mSession may be cleared by the loop at any time (its server closing
    // it), so it is only looked at there.
    if (mLoop != nullptr) {
        // Keeps nothing alive: this destructor waits until the task has run.
        mLoop->RunOnLoop(&ReleaseSessionOnLoop, this);
    } else {
        ReleaseSessionOnLoop(this);
    }
    std::lock_guard<std::recursive_mutex> lock(mCallbackLock);
    if (mCallback != nullptr) {
        mCallback->Release();
        mCallback = nullptr;
    }
}

void CServerMediaSession::ReleaseSessionOnLoop(void* self) {
    auto* owner = static_cast<CServerMediaSession*>(self);
    CMyServerMediaSession* session = owner->mSession;
    if (session == nullptr) return;
    if (owner->mOwnsSession) {
        // Closes every library subsession added to it as well.
        Medium::close(session);
    } else {
        // The server keeps serving it; no notification may reach us now.
        session->OwnerGone();
    }
    owner->mSession = nullptr;
}

void CServerMediaSession::Initialize(CLoop* loop, UsageEnvironment& environment, BSTR streamName, BSTR info,
                                     BSTR description) {
    const NarrowString descriptionText = NarrowFromBstr(description);
    const NarrowString infoText = NarrowFromBstr(info);
    const NarrowString nameText = NarrowFromBstr(streamName);
    mSession = CMyServerMediaSession::createNew(environment, this, nameText.CStr(), infoText.CStr(),
                                                descriptionText.CStr());
    CHECK_HR(mSession != nullptr ? S_OK : E_OUTOFMEMORY);
    mLoop = loop;
}

void CServerMediaSession::LibrarySessionClosed(CMyServerMediaSession* session) {
    if (mSession == session) mSession = nullptr;
}

HRESULT CServerMediaSession::AddSubsession(IServerMediaSubsession* subsession) {
    return MarshalCall(this, &CServerMediaSession::AddSubsessionImpl, subsession);
}

HRESULT CServerMediaSession::AddSubsessionImpl(IServerMediaSubsession* subsession) {
    try {
        CServerMediaSubsession* track = ImplementationOf<CServerMediaSubsession>(subsession);
        // A session closed by its server, or a track whose library
        // subsession went with a closed session, has nothing to add.
        CMyServerMediaSubsession* librarySubsession = track->LibrarySubsession();
        if (mSession == nullptr || librarySubsession == nullptr) throw ComError(E_POINTER);
        if (!track->OwnsSubsession()) return S_OK;  // already part of a session
        // Library objects of another manager's loop must not be mixed in.
        CHECK_HR(&librarySubsession->envir() == &mSession->envir() ? S_OK : E_INVALIDARG);
        if (mSession->addSubsession(librarySubsession)) librarySubsession->KeepOwnerAlive();
        track->SubsessionHandedOver();
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CServerMediaSession::SetCallback(IServerMediaSessionCB* callback) {
    std::lock_guard<std::recursive_mutex> lock(mCallbackLock);
    if (callback != mCallback) {
        IServerMediaSessionCB* previous = mCallback;
        mCallback = callback;
        if (callback != nullptr) callback->AddRef();
        if (previous != nullptr) previous->Release();
    }
    return S_OK;
}

void CServerMediaSession::NotifyJoinSession(const char* userName, ULONG clientAddress,
                                            const std::string& addressText) {
    std::lock_guard<std::recursive_mutex> lock(mCallbackLock);
    if (mCallback == nullptr) return;
    ScopedBstr name(BstrFromNarrow(userName));
    ComPtr<IServerMediaSessionAddressCB> withText = AddressCallbackOf(mCallback);
    if (withText) {
        ScopedBstr address(BstrFromNarrow(addressText.c_str()));
        withText->OnJoinSessionFrom(name.Get(), address.Get());
        return;
    }
    mCallback->OnJoinSession(name.Get(), clientAddress);
}

void CServerMediaSession::NotifyLeaveSession(const char* userName, ULONG clientAddress,
                                             const std::string& addressText) {
    std::lock_guard<std::recursive_mutex> lock(mCallbackLock);
    if (mCallback == nullptr) return;
    ScopedBstr name(BstrFromNarrow(userName));
    ComPtr<IServerMediaSessionAddressCB> withText = AddressCallbackOf(mCallback);
    if (withText) {
        ScopedBstr address(BstrFromNarrow(addressText.c_str()));
        withText->OnLeaveSessionFrom(name.Get(), address.Get());
        return;
    }
    mCallback->OnLeaveSession(name.Get(), clientAddress);
}

void CServerMediaSession::NotifyViewer(bool joined, ULONG sessionId, const char* address, const char* userName) {
    std::lock_guard<std::recursive_mutex> lock(mCallbackLock);
    if (mCallback == nullptr) return;
    IServerMediaSessionViewerCB* viewers = nullptr;  // a reference taken by the query
    if (FAILED(mCallback->QueryInterface(IServerMediaSessionViewerCB::iid, reinterpret_cast<void**>(&viewers))) ||
        viewers == nullptr) {
        return;
    }
    ScopedBstr addressText(BstrFromNarrow(address));
    ScopedBstr name(BstrFromNarrow(userName));
    if (joined) {
        viewers->OnViewerJoined(sessionId, addressText.Get(), name.Get());
    } else {
        viewers->OnViewerLeft(sessionId, addressText.Get(), name.Get());
    }
    viewers->Release();
}

}  // namespace tarpon
