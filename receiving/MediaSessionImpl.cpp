// A received session: the library session parsed from SDP, and its tracks' objects.
#include "receiving/MediaSessionImpl.h"

#include <new>

#include "core/DebugPrintf.h"
#include "core/Loop.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"
#include "receiving/EnumMediaSubsessionsImpl.h"
#include "receiving/MediaSubsessionImpl.h"
#include "receiving/MyMediaSession.h"
#include "receiving/MyMediaSink.h"

namespace tarpon {

namespace {

// Builds a received session from SDP text and takes it down again. Initialize has the library
// parse the description, initiates the tracks and wraps them in CMediaSubsession objects, storing
// the result only when the whole set succeeded. Closing goes through CloseOnLoop, run by the
// destructor or by EndAndClose, which first tells the sinks that the stream ended. mMediaSession
// marks an open session for both: null means there is nothing left to close.
constexpr char kSourceFile[] = "MediaSessionImpl";

// Closes what is attached to the tracks of a library session, then the
// session with its tracks, sources and sockets.  Loop thread.
void CloseLibrarySession(MediaSession* session) {
    // A sink still reads from its track's source, which goes with the session, so the sinks have
    // to be closed first.
    MediaSubsessionIterator it(*session);
    while (MediaSubsession* track = it.next()) {
        auto* sink = static_cast<CMyMediaSink*>(track->sink);
        track->sink = nullptr;
        CMyMediaSink::Close(sink);
    }
    Medium::close(session);
}

}  // namespace

void CMediaSession::Initialize(BSTR sdpDescription, CLoop* loop, CMyUsageEnvironment* environment) {
    const NarrowString sdp = NarrowFromBstr(sdpDescription);
    MediaSession* session = CMyMediaSession::Create(*environment, sdp.CStr());
    CHECK_HR(session != nullptr ? S_OK : E_FAIL);

    std::vector<ComPtr<IMediaSubsession>> tracks;
    std::vector<CMediaSubsession*> impls;
    try {
        MediaSubsessionIterator it(*session);
        while (MediaSubsession* track = it.next()) {
            if (!track->initiate()) {
                DebugPrintf("CMediaSession::Initialize error: failed to initiate subsession for %s %s, %s\n",
                    track->mediumName(), track->codecName(), environment->getResultMsg());
                // Thrown inside the try, so the catch below also closes the tracks initiated
                // before this one.
                CHECK_HR(E_FAIL);
            }
            auto* impl = new (std::nothrow) CMediaSubsession();
            CHECK_HR(impl != nullptr ? S_OK : E_OUTOFMEMORY);
            ComPtr<IMediaSubsession> object(impl);
            impl->Attach(loop, track);
            tracks.push_back(object);
            impls.push_back(impl);
        }
    } catch (const ComError&) {
        // All or nothing: the tracks already wrapped go with the session.
        for (CMediaSubsession* impl : impls) impl->Detach();
        Medium::close(session);
        throw;
    }
    // Members are set only from here on, so after a failure mMediaSession is still null and the
    // destructor has nothing to close.
    mMediaSession = session;
    mSubsessions = std::move(tracks);
    mSubsessionImpls = std::move(impls);
    mLoop = loop;
}

void CMediaSession::CloseOnLoop(void* context) {
    auto* self = static_cast<CMediaSession*>(context);
    // Detached before the library tracks are freed: a host may hold a track object longer than the
    // session, and its calls must then find a null track.
    for (CMediaSubsession* impl : self->mSubsessionImpls) impl->Detach();
    CloseLibrarySession(self->mMediaSession);
    self->mMediaSession = nullptr;
}

void CMediaSession::EndAndClose(LONG reason) {
    if (mMediaSession == nullptr) return;
    MediaSubsessionIterator it(*mMediaSession);
    while (MediaSubsession* track = it.next()) {
        // A host may stop the track, or close the session, from inside.
        if (auto* sink = static_cast<CMyMediaSink*>(track->sink)) sink->EndNow(reason);
        if (mMediaSession == nullptr) return;
    }
    CloseOnLoop(this);
}

CMediaSession::~CMediaSession() {
    // A session never initialised, or already ended by EndAndClose, skips the loop.
    if (mMediaSession != nullptr) RunClose(mLoop.Get(), &CloseOnLoop, this);
    mSubsessions.clear();
}

HRESULT CMediaSession::EnumMediaSubsessions(IEnumMediaSubsessions** ret) {
    return Guard("CMediaSession::EnumMediaSubsessions", [&]() -> HRESULT {
        CHECK_POINTER(ret);
        auto* enumerator = new (std::nothrow) CEnumMediaSubsessions();
        CHECK_HR(enumerator != nullptr ? S_OK : E_OUTOFMEMORY);
        // Holds the enumerator from here, so that a failure in Attach releases it.
        ComPtr<IEnumMediaSubsessions> object(enumerator);
        enumerator->Attach(this);
        *ret = object.Detach();
        return S_OK;
    });
}

}  // namespace tarpon
