// A published track: its frame queue, AddFrame, statistics and set-up.
#include "ServerMediaSubsessionImpl.h"

#include <cstring>
#include <limits>
#include <new>

#include "../core/ManagerImpl.h"
#include "../platform/Bstr.h"
#include "ServerMediaSubsession_AAC.h"
#include "ServerMediaSubsession_Audio.h"
#include "ServerMediaSubsession_H264.h"
#include "ServerMediaSubsession_MPEG4.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ServerMediaSubsessionImpl";

void PlainCopy(uint8_t* destination, const uint8_t* source, size_t length) {
    if (length != 0) std::memcpy(destination, source, length);
}

}  // namespace

CServerMediaSubsession::CServerMediaSubsession() : mCopyRoutine(&PlainCopy) {
    mWaiters.next = mWaiters.prev = &mWaiters;
    mWake.proc = &WakeWaiters;
    mWake.clientData = this;
}

CServerMediaSubsession::~CServerMediaSubsession() {
    CloseSubsession();
    std::lock_guard<std::mutex> lock(mLock);
    for (CQueuedFrame* frame : mQueue) ReleaseFrame(frame);
    mQueue.clear();
}

void CServerMediaSubsession::SwapBytes16(uint8_t* destination, const uint8_t* source, size_t length) {
    const size_t pairs = length / 2;
    for (size_t i = 0; i < pairs; ++i) {
        destination[2 * i] = source[2 * i + 1];
        destination[2 * i + 1] = source[2 * i];
    }
    // A last byte that no pair covers is kept as it came rather than left
    // as whatever the fresh buffer held.
    if (length % 2 != 0) destination[length - 1] = source[length - 1];
}

HRESULT CServerMediaSubsession::AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen,
                                         hyper pts) {
    try {
        CHECK_HR(data == nullptr && dataLen != 0 ? E_POINTER : S_OK);
        CHECK_HR(extraData == nullptr && extraDataLen != 0 ? E_POINTER : S_OK);
        // The size is one 32-bit count; a sum that wraps would make the
        // buffer smaller than what is copied into it.
        const uint64_t total = uint64_t(dataLen) + uint64_t(extraDataLen);
        CHECK_HR(total > std::numeric_limits<uint32_t>::max() ? E_INVALIDARG : S_OK);

        // Everything up to the queue step is done without mLock.
        uint8_t* bytes = new (std::nothrow) uint8_t[total == 0 ? 1 : total];
        CHECK_HR(bytes != nullptr ? S_OK : E_OUTOFMEMORY);
        auto* frame = new (std::nothrow) CQueuedFrame();
        if (frame == nullptr) delete[] bytes;
        CHECK_HR(frame != nullptr ? S_OK : E_OUTOFMEMORY);
        frame->mData = bytes;
        frame->mSize = uint32_t(total);
        frame->mDataQueuedCounter = &mDataQueued;
        frame->mFrameQueuedCounter = &mFrameQueued;
        mCopyRoutine(frame->mData, data, dataLen);
        if (extraDataLen != 0) mCopyRoutine(frame->mData + dataLen, extraData, extraDataLen);

        struct timeval now;
        gettimeofday(&now, nullptr);
        const int64_t totalMicroseconds = int64_t(now.tv_sec) * 1000000 + pts / 10 + int64_t(now.tv_usec);
        const int64_t seconds = totalMicroseconds / 1000000;
        frame->mPresentationTime.tv_sec = time_t(seconds);
        frame->mPresentationTime.tv_usec = suseconds_t(totalMicroseconds - seconds * 1000000);

        mFrameQueued.fetch_add(1);
        mDataQueued.fetch_add(int32_t(frame->mSize));
        frame->mRefCount.fetch_add(1);

        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            // The append comes first because it is the one step that can fail;
            // testing for more than mMaxQueued + 1 entries after it drops what a
            // test for more than mMaxQueued before it would.
            try {
                mQueue.push_back(frame);
            } catch (const std::bad_alloc&) {
                ReleaseFrame(frame);  // the queue and the sequence numbers are as they were
                return E_OUTOFMEMORY;
            }
            frame->mSequence = mNextSequence++;
            if (mQueue.size() > size_t(mMaxQueued) + 1) {
                ReleaseFrame(mQueue.front());
                mQueue.pop_front();
            }
            wake = mWaiters.next != &mWaiters && !mWakePosted;
            if (wake) mWakePosted = true;
        }
        // Waiters exist only once set-up has given the track its manager.
        if (wake) mManager->Scheduler().PostLoopWork(&mWake);
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CServerMediaSubsession::get_SourceInfo(tagSOURCE_INFO* pVal) {
    try {
        CHECK_POINTER(pVal);
        pVal->mNumClients = mNumClients.load();
        pVal->mDataQueued = mDataQueued.load();
        pVal->mFrameQueued = mFrameQueued.load();
        pVal->mMaxSendQueued = 0;
        pVal->mTotalSendQueued = 0;
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

CQueuedFrame* CServerMediaSubsession::LookupOldestFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mQueue.empty()) return nullptr;
    CQueuedFrame* frame = mQueue.front();
    frame->mRefCount.fetch_add(1);
    return frame;
}

CQueuedFrame* CServerMediaSubsession::LookupFrame(uint64_t wanted) {
    std::lock_guard<std::mutex> lock(mLock);
    const int64_t next = int64_t(mNextSequence);
    const int64_t first = next - int64_t(mQueue.size());
    const int64_t w = int64_t(wanted);
    CQueuedFrame* frame = nullptr;
    if (w < first) {
        if (mQueue.empty()) return nullptr;
        frame = mQueue.front();
    } else if (w >= next) {
        return nullptr;
    } else {
        frame = mQueue[size_t(w - first)];
    }
    frame->mRefCount.fetch_add(1);
    return frame;
}

bool CServerMediaSubsession::WaitForFrame(FrameWaiter* waiter, bool first, uint64_t wanted) {
    std::lock_guard<std::mutex> lock(mLock);
    if (first ? !mQueue.empty() : wanted < mNextSequence) return false;
    if (!waiter->parked) {
        waiter->prev = mWaiters.prev;
        waiter->next = &mWaiters;
        mWaiters.prev->next = waiter;
        mWaiters.prev = waiter;
        waiter->parked = true;
    }
    return true;
}

void CServerMediaSubsession::LeaveWaiters(FrameWaiter* waiter) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!waiter->parked) return;
    waiter->prev->next = waiter->next;
    waiter->next->prev = waiter->prev;
    waiter->next = waiter->prev = nullptr;
    waiter->parked = false;
}

void CServerMediaSubsession::WakeWaiters(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    CMyTaskScheduler& scheduler = track->mManager->Scheduler();
    std::lock_guard<std::mutex> lock(track->mLock);
    track->mWakePosted = false;
    while (track->mWaiters.next != &track->mWaiters) {
        FrameWaiter* waiter = track->mWaiters.next;
        track->mWaiters.next = waiter->next;
        waiter->next->prev = &track->mWaiters;
        waiter->next = waiter->prev = nullptr;
        waiter->parked = false;
        // The ready list is the loop's own; no lock of the scheduler's.
        scheduler.PostReady(waiter->readyItem);
    }
}

void CServerMediaSubsession::ReleaseFrame(CQueuedFrame* frame) {
    if (frame->mRefCount.fetch_sub(1) != 1) return;
    delete[] frame->mData;
    frame->mFrameQueuedCounter->fetch_sub(1);
    frame->mDataQueuedCounter->fetch_add(-int32_t(frame->mSize));
    delete frame;
}

void CServerMediaSubsession::LibrarySubsessionClosed(CMyServerMediaSubsession* subsession) {
    if (mSubsession == subsession) mSubsession = nullptr;
}

void CServerMediaSubsession::CloseSubsessionOnLoop(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    // A wake-up still waiting must not run on a destroyed track; here on the
    // loop no wake-up runs at the same time.
    if (track->mManager != nullptr) track->mManager->Scheduler().CancelLoopWork(&track->mWake);
    if (track->mOwnsSubsession && track->mSubsession != nullptr) {
        CMyServerMediaSubsession* subsession = track->mSubsession;
        track->mSubsession = nullptr;
        Medium::close(subsession);
    }
}

void CServerMediaSubsession::CloseSubsession() {
    // mSubsession may be cleared by the loop at any time (its session
    // closing it), so it is only looked at there.
    if (mManager != nullptr) {
        // Keeps nothing alive: this destructor waits until the task has run.
        mManager->RunOnLoop(&CloseSubsessionOnLoop, this);
    } else {
        CloseSubsessionOnLoop(this);
    }
}

void CServerMediaSubsession::PrepareInitialize(CManager* manager, ULONG maxQueuedFrmames) {
    mMaxQueued = maxQueuedFrmames == 0 ? kDefaultMaxQueued : maxQueuedFrmames;
    CloseSubsession();
    mManager = manager;
    mOwnsSubsession = true;
}

void CServerMediaSubsession::InitializeVideo(CManager* manager, UsageEnvironment& environment,
                                             ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
                                             ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum,
                                             ULONG estBitrate) {
    PrepareInitialize(manager, maxQueuedFrmames);
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    if (!name.IsNull() && name.Text() == "MP4V-ES") {
        mSubsession = CServerMediaSubsession_MPEG4::createNew(environment, this, portNum, estBitrate, videoWidth1,
                                                              videoHeight1, timestampFrequency);
    } else if (!name.IsNull() && name.Text() == "H264") {
        mSubsession = CServerMediaSubsession_H264::createNew(environment, this, portNum, estBitrate, videoWidth1,
                                                             videoHeight1, timestampFrequency);
    } else {
        mSubsession = nullptr;
        throw ComError(E_INVALIDARG);
    }
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

void CServerMediaSubsession::InitializeAudio(CManager* manager, UsageEnvironment& environment,
                                             ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
                                             BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
                                             ULONG estBitrate, LONG endianSwap16) {
    PrepareInitialize(manager, maxQueuedFrmames);
    if (endianSwap16 != 0) mCopyRoutine = &SwapBytes16;
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    // The sink needs a text for its rtpmap line; a null name counts as empty.
    mSubsession = CServerMediaSubsession_Audio::createNew(environment, this, payloadType, timestampFrequency,
                                                          name.IsNull() ? "" : name.CStr(), numChannels1, portNum,
                                                          estBitrate);
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

void CServerMediaSubsession::InitializeAAC(CManager* manager, UsageEnvironment& environment,
                                           ULONG maxQueuedFrmames, USHORT portNum, ULONG estBitrate,
                                           USHORT audioObjectType, USHORT sampleFrquencyProfile,
                                           USHORT channelConfiguration) {
    PrepareInitialize(manager, maxQueuedFrmames);
    // Values outside the two ISO/IEC 14496-3 tables have no clock rate or
    // channel count to announce.
    if (sampleFrquencyProfile > CServerMediaSubsession_AAC::kMaxSamplingFrequencyIndex ||
        channelConfiguration > CServerMediaSubsession_AAC::kMaxChannelConfiguration) {
        throw ComError(E_INVALIDARG);
    }
    mSubsession = CServerMediaSubsession_AAC::createNew(environment, this, portNum, estBitrate, audioObjectType,
                                                        sampleFrquencyProfile, channelConfiguration);
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

}  // namespace tarpon
