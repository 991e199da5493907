// CServerMediaSubsession: where a new viewer of the track starts, by the start mode of IServerMediaSubsessionStart.
#include <liveMedia.hh>

#include "core/ComError.h"
#include "publishing/MyServerMediaSubsession.h"
#include "publishing/ServerMediaSubsessionImpl.h"

namespace tarpon {

HRESULT CServerMediaSubsession::put_StartMode(LONG mode) {
    return Guard("CServerMediaSubsession::put_StartMode", [&]() -> HRESULT {
        if (mode != TARPON_START_KEYFRAME && mode != TARPON_START_OLDEST) return E_INVALIDARG;
        mStartMode.store(mode);
        return S_OK;
    });
}

HRESULT CServerMediaSubsession::get_StartMode(LONG* mode) {
    return Guard("CServerMediaSubsession::get_StartMode", [&]() -> HRESULT {
        if (mode == nullptr) return E_POINTER;
        *mode = mStartMode.load();
        return S_OK;
    });
}

CQueuedFrame* CServerMediaSubsession::LookupStartFrame(CMyServerMediaSubsession* through) {
    // Any loop of the server that carries viewers of the track: the queue
    // has its own lock, and the stream looked at is the caller's loop's own
    // (through's), never another loop's.
    if (mStartMode.load() == TARPON_START_OLDEST) return mQueue.LookupOldestFrame();
    if (IsVideo()) return mQueue.LookupVideoStartFrame();
    struct timeval videoStart;
    if (SessionVideoStartTime(through, &videoStart)) return mQueue.LookupFrameAtOrAfter(videoStart);
    return mQueue.LookupNewestFrame();
}

bool CServerMediaSubsession::SessionVideoStartTime(CMyServerMediaSubsession* through, struct timeval* time) {
    // The stream's structure is the calling loop's, as is this call; the
    // video track's queue is looked at under its own lock, never together
    // with ours.
    CMyServerMediaSubsession* subsession = through != nullptr ? through : mSubsession.load();
    if (subsession == nullptr || subsession->ParentSession() == nullptr) return false;
    ServerMediaSubsessionIterator tracks(*subsession->ParentSession());
    while (ServerMediaSubsession* track = tracks.next()) {
        auto* ours = dynamic_cast<CMyServerMediaSubsession*>(track);
        if (ours == nullptr || ours->Owner() == nullptr || !ours->Owner()->IsVideo()) continue;
        CServerMediaSubsession* video = ours->Owner();
        CQueuedFrame* start = video->mStartMode.load() == TARPON_START_OLDEST ? video->mQueue.LookupOldestFrame()
                                                                              : video->mQueue.LookupVideoStartFrame();
        if (start == nullptr) return false;
        *time = start->mPresentationTime;
        CFrameQueue::ReleaseFrame(start);
        return true;
    }
    return false;
}

}  // namespace tarpon
