// A published track: AddFrame through its kind, statistics and set-up.
#include "publishing/ServerMediaSubsessionImpl.h"

#include <limits>

#include "core/Loop.h"
#include "core/PostedFunction.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"
#include "publishing/LiveEdgeFanOut.h"
#include "publishing/MyServerMediaSubsession.h"
#include "publishing/ServerMediaSubsessionAAC.h"
#include "publishing/ServerMediaSubsessionAudio.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ServerMediaSubsessionImpl";

}  // namespace

// The kind's way into the queue for one AddFrame call: every unit gets the
// call's presentation time.
class CServerMediaSubsession::TimedUnitQueue final : public CTrackKind::UnitQueue {
public:
    TimedUnitQueue(CServerMediaSubsession& track, const struct timeval& presentationTime)
        : mTrack(track), mPresentationTime(presentationTime) {}
    HRESULT Queue(const uint8_t* data, size_t size, const uint8_t* extra, size_t extraSize, uint8_t flags) override {
        return mTrack.QueueUnit(data, size, extra, extraSize, mPresentationTime, flags);
    }

private:
    CServerMediaSubsession& mTrack;
    const struct timeval mPresentationTime;
};

CServerMediaSubsession::CServerMediaSubsession() {
    mWake.proc = &WakeWaiters;
    mWake.clientData = this;
}

// The queue and the kind, members, go after this body has closed the subsession.
CServerMediaSubsession::~CServerMediaSubsession() { CloseSubsession(); }

HRESULT CServerMediaSubsession::AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen, hyper pts) {
    return Guard("CServerMediaSubsession::AddFrame", [&]() -> HRESULT {
        CHECK_HR(data == nullptr && dataLen != 0 ? E_POINTER : S_OK);
        CHECK_HR(extraData == nullptr && extraDataLen != 0 ? E_POINTER : S_OK);
        // The size is one 32-bit count; a sum that wraps would make the
        // buffer smaller than what is copied into it.
        const uint64_t total = uint64_t(dataLen) + uint64_t(extraDataLen);
        CHECK_HR(total > std::numeric_limits<uint32_t>::max() ? E_INVALIDARG : S_OK);

        struct timeval now;
        gettimeofday(&now, nullptr);
        const int64_t totalMicroseconds = int64_t(now.tv_sec) * 1000000 + pts / 10 + int64_t(now.tv_usec);
        const int64_t seconds = totalMicroseconds / 1000000;
        struct timeval presentationTime;
        presentationTime.tv_sec = time_t(seconds);
        presentationTime.tv_usec = suseconds_t(totalMicroseconds - seconds * 1000000);

        if (mKind == nullptr) return QueueUnit(data, dataLen, extraData, extraDataLen, presentationTime, 0);
        TimedUnitQueue queue(*this, presentationTime);
        return mKind->QueueBuffer(data, dataLen, extraData, extraDataLen, queue);
    });
}

HRESULT CServerMediaSubsession::QueueUnit(const uint8_t* data, size_t size, const uint8_t* extra, size_t extraSize,
    const struct timeval& presentationTime, uint8_t flags) {
    bool wake = false;
    const HRESULT hr = mQueue.Add(data, ULONG(size), extra, ULONG(extraSize), presentationTime, flags, &wake);
    // Waiters exist only once set-up has given the track its manager.
    if (wake) mLoop->PostWork(&mWake);
    return hr;
}

HRESULT CServerMediaSubsession::get_SourceInfo(tagSOURCE_INFO* pVal) {
    return Guard("CServerMediaSubsession::get_SourceInfo", [&]() -> HRESULT {
        CHECK_POINTER(pVal);
        pVal->mNumClients = mQueue.Readers();
        pVal->mDataQueued = mQueue.BytesQueued();
        pVal->mFrameQueued = mQueue.FramesQueued();
        pVal->mMaxSendQueued = 0;
        pVal->mTotalSendQueued = 0;
        return S_OK;
    });
}

HRESULT CServerMediaSubsession::put_MaxQueuedBytes(ULONG bytes) {
    mQueue.SetByteLimit(bytes);
    return S_OK;
}

HRESULT CServerMediaSubsession::get_MaxQueuedBytes(ULONG* bytes) {
    if (bytes == nullptr) return E_POINTER;
    *bytes = mQueue.ByteLimit();
    return S_OK;
}

void CServerMediaSubsession::WakeWaiters(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    TARPON_DCHECK_ON_LOOP(track->mLoop);
    track->mQueue.WakeWaiters(*track->mLoop.Get());
}

ULONG CServerMediaSubsession::AddRef() {
    mHostRefs.fetch_add(1, std::memory_order_relaxed);
    return ComObjectBase::AddRef();
}

ULONG CServerMediaSubsession::Release() {
    // Before the object's own count drops, so that the task can still take
    // its reference; a track no stream took has no viewer to tell.
    if (mHostRefs.fetch_sub(1, std::memory_order_acq_rel) == 1 && mServed.load(std::memory_order_acquire)) {
        HostLetGo();
    }
    return ComObjectBase::Release();
}

void CServerMediaSubsession::HostLetGo() {
    // Once: a host reference taken and dropped afterwards (a query of the
    // host's, a marshalled call) ends nothing more.
    if (mEnded.exchange(true, std::memory_order_acq_rel) || mLoop == nullptr) return;
    AddLibraryRef();
    // A host task rather than loop work: while the loop is stopped it is
    // refused or discarded, and nothing then waits for a Start.
    auto* task = new QueuedTask{&EndViewersTask, this, &DiscardEndViewers};
    if (!mLoop->Post(task)) ReleaseLibraryRef();
}

void CServerMediaSubsession::EndViewersTask(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    TARPON_DCHECK_ON_LOOP(track->mLoop);
    CMyServerMediaSubsession* subsession = track->mSubsession.load();
    if (subsession != nullptr && !track->mOwnsSubsession) subsession->EndViewers();
    // The viewers on the server's other loops end on their own loops.  Each
    // task keeps the track by a library reference, given back on the track's
    // loop (the last one closes the track there, and that loop may be
    // waiting for the other one); a copy gone meanwhile is not in the list.
    std::vector<LibraryCopy> copies;
    {
        std::lock_guard<std::mutex> lock(track->mCopiesLock);
        copies = track->mCopies;
    }
    for (const LibraryCopy& copy : copies) {
        struct Hold {
            CServerMediaSubsession* track;
            explicit Hold(CServerMediaSubsession* t) : track(t) { track->AddLibraryRef(); }
            Hold(Hold&& other) noexcept : track(std::exchange(other.track, nullptr)) {}
            Hold(const Hold&) = delete;
            ~Hold() {
                if (track == nullptr) return;
                CServerMediaSubsession* t = track;
                if (!PostFunction(t->Loop(), [t] { t->ReleaseLibraryRef(); })) t->ReleaseLibraryRef();
            }
        };
        PostFunction(*copy.loop, [hold = Hold(track), copy] {
            if (hold.track->HasCopy(copy.subsession)) copy.subsession->EndViewers();
        });
    }
    // May destroy the track, here on the loop thread.
    track->ReleaseLibraryRef();
}

void CServerMediaSubsession::LibraryCopyMade(CMyServerMediaSubsession* copy, CLoop& loop) {
    std::lock_guard<std::mutex> lock(mCopiesLock);
    mCopies.push_back({copy, &loop});
}

bool CServerMediaSubsession::HasCopy(CMyServerMediaSubsession* copy) {
    std::lock_guard<std::mutex> lock(mCopiesLock);
    for (const LibraryCopy& c : mCopies) {
        if (c.subsession == copy) return true;
    }
    return false;
}

void CServerMediaSubsession::DiscardEndViewers(void* self) {
    static_cast<CServerMediaSubsession*>(self)->ReleaseLibraryRef();
}

void CServerMediaSubsession::LibrarySubsessionClosed(CMyServerMediaSubsession* subsession) {
    // Only the track's own subsession clears it; another loop's copy of it
    // never matches.
    CMyServerMediaSubsession* expected = subsession;
    mSubsession.compare_exchange_strong(expected, nullptr);
    std::lock_guard<std::mutex> lock(mCopiesLock);
    for (auto it = mCopies.begin(); it != mCopies.end(); ++it) {
        if (it->subsession == subsession) {
            mCopies.erase(it);
            break;
        }
    }
}

CLiveEdgeFanOut* CServerMediaSubsession::LiveEdge() {
    TARPON_DCHECK_ON_LOOP(mLoop);
    if (mLiveEdge == nullptr) mLiveEdge = std::make_unique<CLiveEdgeFanOut>(mQueue, *mLoop.Get());
    return mLiveEdge.get();
}

void CServerMediaSubsession::CloseSubsessionOnLoop(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    // A wake-up still waiting must not run on a destroyed track; here on the
    // loop no wake-up runs at the same time.
    if (track->mLoop != nullptr) track->mLoop->CancelWork(&track->mWake);
    track->mLiveEdge.reset();
    if (track->mOwnsSubsession && track->mSubsession.load() != nullptr) {
        CMyServerMediaSubsession* subsession = track->mSubsession.exchange(nullptr);
        Medium::close(subsession);
    }
}

void CServerMediaSubsession::CloseSubsession() {
    // mSubsession may be cleared by the loop at any time (its session
    // closing it), so it is only looked at there.
    RunClose(mLoop.Get(), &CloseSubsessionOnLoop, this);
}

void CServerMediaSubsession::PrepareInitialize(CLoop* loop, ULONG maxQueuedFrmames) {
    mQueue.SetLimit(maxQueuedFrmames == 0 ? CFrameQueue::kDefaultMaxQueued : maxQueuedFrmames);
    CloseSubsession();
    mKind.reset();
    mLoop = loop;
    mOwnsSubsession = true;
}

void CServerMediaSubsession::FinishInitialize(
    UsageEnvironment& environment, std::unique_ptr<CTrackKind> kind, USHORT portNum, ULONG estBitrate) {
    if (CFrameQueue::CopyRoutine copy = kind->CopyRoutine()) mQueue.SetCopyRoutine(copy);
    mKind = std::move(kind);
    mSubsession = CMyServerMediaSubsession::createNew(environment, this, *mKind, portNum, estBitrate);
    CHECK_HR(mSubsession.load() != nullptr ? S_OK : E_OUTOFMEMORY);
}

void CServerMediaSubsession::InitializeVideo(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames,
    ULONG videoWidth1, ULONG videoHeight1, ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum,
    ULONG estBitrate) {
    PrepareInitialize(loop, maxQueuedFrmames);
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    CTrackKind::VideoFormat format;
    format.width = videoWidth1;
    format.height = videoHeight1;
    format.timestampFrequency = timestampFrequency;
    std::unique_ptr<CTrackKind> kind = CTrackKind::NewVideoKind(name.IsNull() ? nullptr : name.CStr(), format);
    if (kind == nullptr) throw ComError(E_INVALIDARG);
    FinishInitialize(environment, std::move(kind), portNum, estBitrate);
}

void CServerMediaSubsession::InitializeAudio(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames,
    BYTE payloadType, ULONG timestampFrequency, BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
    ULONG estBitrate, LONG endianSwap16) {
    PrepareInitialize(loop, maxQueuedFrmames);
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    // The sink needs a text for its rtpmap line; a null name counts as empty.
    FinishInitialize(environment,
        std::make_unique<CServerMediaSubsession_Audio>(
            payloadType, timestampFrequency, name.IsNull() ? "" : name.CStr(), numChannels1, endianSwap16 != 0),
        portNum, estBitrate);
}

void CServerMediaSubsession::InitializeAAC(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames,
    USHORT portNum, ULONG estBitrate, USHORT audioObjectType, USHORT sampleFrquencyProfile,
    USHORT channelConfiguration) {
    PrepareInitialize(loop, maxQueuedFrmames);
    // Values outside the two ISO/IEC 14496-3 tables have no clock rate or
    // channel count to announce.
    if (sampleFrquencyProfile > CServerMediaSubsession_AAC::kMaxSamplingFrequencyIndex ||
        channelConfiguration > CServerMediaSubsession_AAC::kMaxChannelConfiguration) {
        throw ComError(E_INVALIDARG);
    }
    FinishInitialize(environment,
        std::make_unique<CServerMediaSubsession_AAC>(audioObjectType, sampleFrquencyProfile, channelConfiguration),
        portNum, estBitrate);
}

}  // namespace tarpon
