// CServerMediaSubsession: where a new viewer of the track starts (the start
// mode of IServerMediaSubsessionStart and the lookups behind it).
#include <liveMedia.hh>

#include "MyServerMediaSubsession.h"
#include "ServerMediaSubsessionImpl.h"

namespace tarpon {

namespace {

bool Before(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

HRESULT CServerMediaSubsession::QueryInterface(REFIID riid, void** ppv) {
    if (ppv != nullptr && riid == IServerMediaSubsessionStart::iid) {
        *ppv = static_cast<IServerMediaSubsessionStart*>(this);
        AddRef();
        return S_OK;
    }
    return ComObject::QueryInterface(riid, ppv);
}

HRESULT CServerMediaSubsession::put_StartMode(LONG mode) {
    if (mode != TARPON_START_KEYFRAME && mode != TARPON_START_OLDEST) return E_INVALIDARG;
    mStartMode.store(mode);
    return S_OK;
}

HRESULT CServerMediaSubsession::get_StartMode(LONG* mode) {
    if (mode == nullptr) return E_POINTER;
    *mode = mStartMode.load();
    return S_OK;
}

CQueuedFrame* CServerMediaSubsession::LookupStartFrame() {
    if (mStartMode.load() == TARPON_START_OLDEST) return LookupOldestFrame();
    if (IsVideo()) return LookupVideoStartFrame();
    struct timeval videoStart;
    if (SessionVideoStartTime(&videoStart)) return LookupFrameAtOrAfter(videoStart);
    return LookupNewestFrame();
}

CQueuedFrame* CServerMediaSubsession::LookupVideoStartFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mQueue.empty()) return nullptr;
    size_t start = 0;  // the oldest when no frame starts decoding
    for (size_t i = mQueue.size(); i-- > 0;) {
        if ((mQueue[i]->mFlags & CQueuedFrame::kStartsDecoding) == 0) continue;
        // Back over the parameter sets, SEI and delimiters queued right
        // before the picture, which the decoder needs first.
        size_t j = i;
        while (j > 0 && (mQueue[j - 1]->mFlags & CQueuedFrame::kOpensAccessUnit) != 0) --j;
        start = j;
        break;
    }
    CQueuedFrame* frame = mQueue[start];
    frame->mRefCount.fetch_add(1);
    return frame;
}

CQueuedFrame* CServerMediaSubsession::LookupFrameAtOrAfter(const struct timeval& time) {
    std::lock_guard<std::mutex> lock(mLock);
    for (CQueuedFrame* frame : mQueue) {
        if (Before(frame->mPresentationTime, time)) continue;
        frame->mRefCount.fetch_add(1);
        return frame;
    }
    return nullptr;
}

CQueuedFrame* CServerMediaSubsession::LookupNewestFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mQueue.empty()) return nullptr;
    CQueuedFrame* frame = mQueue.back();
    frame->mRefCount.fetch_add(1);
    return frame;
}

uint64_t CServerMediaSubsession::Headroom(uint64_t sequence) {
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t front = mNextSequence - mQueue.size();
    return sequence > front ? sequence - front : 0;
}

bool CServerMediaSubsession::SessionVideoStartTime(struct timeval* time) {
    // The stream's structure is the loop thread's, as is this call; the video
    // track's queue is looked at under its own lock, never together with ours.
    if (mSubsession == nullptr || mSubsession->ParentSession() == nullptr) return false;
    ServerMediaSubsessionIterator tracks(*mSubsession->ParentSession());
    while (ServerMediaSubsession* track = tracks.next()) {
        auto* ours = dynamic_cast<CMyServerMediaSubsession*>(track);
        if (ours == nullptr || ours->Owner() == nullptr || !ours->Owner()->IsVideo()) continue;
        CServerMediaSubsession* video = ours->Owner();
        CQueuedFrame* start = video->mStartMode.load() == TARPON_START_OLDEST ? video->LookupOldestFrame()
                                                                              : video->LookupVideoStartFrame();
        if (start == nullptr) return false;
        *time = start->mPresentationTime;
        ReleaseFrame(start);
        return true;
    }
    return false;
}

}  // namespace tarpon
