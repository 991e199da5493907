// A published track: its frame queue, AddFrame, statistics and set-up.
#include "ServerMediaSubsessionImpl.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "../core/Loop.h"
#include "../core/RunClose.h"
#include "../platform/Bstr.h"
#include "H264AccessUnitInspector.h"
#include "Mpeg4VisualInspector.h"
#include "ServerMediaSubsessionAAC.h"
#include "ServerMediaSubsessionAudio.h"
#include "ServerMediaSubsessionH264.h"
#include "ServerMediaSubsessionMPEG4.h"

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

        if (mKind != Kind::Audio) return AddVideoFrame(data, dataLen, extraData, extraDataLen, presentationTime);
        return QueueUnit(data, dataLen, extraData, extraDataLen, presentationTime, 0);
    });
}

HRESULT CServerMediaSubsession::QueueUnit(const uint8_t* data, ULONG dataLen, const uint8_t* extraData,
                                          ULONG extraDataLen, const struct timeval& presentationTime,
                                          uint8_t flags) {
    const uint64_t total = uint64_t(dataLen) + uint64_t(extraDataLen);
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
    frame->mPresentationTime = presentationTime;
    frame->mFlags = flags;
    frame->mQueuedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();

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
    if (wake) mLoop->Scheduler().PostLoopWork(&mWake);
    return S_OK;
}

// ---- Video front step of AddFrame: Annex B splitting and inspection ----

HRESULT CServerMediaSubsession::AddVideoFrame(const uint8_t* data, ULONG dataLen, const uint8_t* extraData,
                                              ULONG extraDataLen, const struct timeval& presentationTime) {
    // The two parts are one frame; inspecting them needs them in one piece.
    std::vector<uint8_t> joined;
    const uint8_t* bytes = data;
    size_t size = dataLen;
    if (extraDataLen != 0) {
        joined.reserve(size_t(dataLen) + extraDataLen);
        if (dataLen != 0) joined.insert(joined.end(), data, data + dataLen);
        joined.insert(joined.end(), extraData, extraData + extraDataLen);
        bytes = joined.data();
        size = joined.size();
    }

    if (mKind == Kind::Mpeg4) {
        const std::vector<uint8_t> header = Mpeg4VisualInspector::Configuration(bytes, size);
        if (!header.empty()) mConfiguration.SetHeader(header.data(), header.size());
        const uint8_t flags = Mpeg4VisualInspector::StartsDecoding(bytes, size) ? CQueuedFrame::kStartsDecoding : 0;
        return QueueUnit(bytes, ULONG(size), nullptr, 0, presentationTime, flags);
    }

    if (!H264AccessUnitInspector::StartsWithStartCode(bytes, size)) {
        // One bare NAL unit, queued as it is (an empty one too; the framer
        // skips it).
        const uint8_t flags = size == 0 ? 0 : InspectH264Unit({bytes, size});
        return QueueUnit(bytes, ULONG(size), nullptr, 0, presentationTime, flags);
    }

    const std::vector<H264AccessUnitInspector::Unit> units = H264AccessUnitInspector::Split(bytes, size);
    // Start codes and padding with no NAL unit between them: nothing to send.
    if (units.empty()) return E_INVALIDARG;
    for (size_t i = 0; i < units.size(); ++i) {
        uint8_t flags = InspectH264Unit(units[i]);
        if (i + 1 == units.size()) flags |= CQueuedFrame::kEndsAccessUnit;
        const HRESULT hr = QueueUnit(units[i].data, ULONG(units[i].size), nullptr, 0, presentationTime, flags);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

uint8_t CServerMediaSubsession::InspectH264Unit(const H264AccessUnitInspector::Unit& unit) {
    const uint8_t type = H264AccessUnitInspector::Type(unit);
    if (type == H264AccessUnitInspector::kSps) mConfiguration.SetSps(unit.data, unit.size);
    if (type == H264AccessUnitInspector::kPps) mConfiguration.SetPps(unit.data, unit.size);
    uint8_t flags = 0;
    if (H264AccessUnitInspector::StartsIdrPicture(unit)) flags |= CQueuedFrame::kStartsDecoding;
    if (H264AccessUnitInspector::OpensAccessUnit(type)) flags |= CQueuedFrame::kOpensAccessUnit;
    return flags;
}

HRESULT CServerMediaSubsession::get_SourceInfo(tagSOURCE_INFO* pVal) {
    return Guard("CServerMediaSubsession::get_SourceInfo", [&]() -> HRESULT {
        CHECK_POINTER(pVal);
        pVal->mNumClients = mNumClients.load();
        pVal->mDataQueued = mDataQueued.load();
        pVal->mFrameQueued = mFrameQueued.load();
        pVal->mMaxSendQueued = 0;
        pVal->mTotalSendQueued = 0;
        return S_OK;
    });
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

uint64_t CServerMediaSubsession::NextSequence() {
    std::lock_guard<std::mutex> lock(mLock);
    return mNextSequence;
}

bool CServerMediaSubsession::WaitForFrame(FrameWaiter* waiter, uint64_t seenNext) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    std::lock_guard<std::mutex> lock(mLock);
    if (mNextSequence != seenNext) return false;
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
    TARPON_DCHECK_ON_LOOP(track->mLoop);
    CMyTaskScheduler& scheduler = track->mLoop->Scheduler();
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
    if (track->mLoop != nullptr) track->mLoop->Scheduler().CancelLoopWork(&track->mWake);
    if (track->mOwnsSubsession && track->mSubsession != nullptr) {
        CMyServerMediaSubsession* subsession = track->mSubsession;
        track->mSubsession = nullptr;
        Medium::close(subsession);
    }
}

void CServerMediaSubsession::CloseSubsession() {
    // mSubsession may be cleared by the loop at any time (its session
    // closing it), so it is only looked at there.
    RunClose(mLoop.Get(), &CloseSubsessionOnLoop, this);
}

void CServerMediaSubsession::PrepareInitialize(CLoop* loop, ULONG maxQueuedFrmames) {
    mMaxQueued = maxQueuedFrmames == 0 ? kDefaultMaxQueued : maxQueuedFrmames;
    mKind = Kind::Audio;
    CloseSubsession();
    mLoop = loop;
    mOwnsSubsession = true;
}

void CServerMediaSubsession::InitializeVideo(CLoop* loop, UsageEnvironment& environment,
                                             ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
                                             ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum,
                                             ULONG estBitrate) {
    PrepareInitialize(loop, maxQueuedFrmames);
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    if (!name.IsNull() && name.Text() == "MP4V-ES") {
        mKind = Kind::Mpeg4;
        mSubsession = CServerMediaSubsession_MPEG4::createNew(environment, this, portNum, estBitrate, videoWidth1,
                                                              videoHeight1, timestampFrequency);
    } else if (!name.IsNull() && name.Text() == "H264") {
        mKind = Kind::H264;
        // The timestamp frequency is the MPEG-4 kind's only: H.264 over RTP runs at 90 kHz.
        mSubsession = CServerMediaSubsession_H264::createNew(environment, this, portNum, estBitrate, videoWidth1,
                                                             videoHeight1);
    } else {
        mSubsession = nullptr;
        throw ComError(E_INVALIDARG);
    }
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

void CServerMediaSubsession::InitializeAudio(CLoop* loop, UsageEnvironment& environment,
                                             ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
                                             BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
                                             ULONG estBitrate, LONG endianSwap16) {
    PrepareInitialize(loop, maxQueuedFrmames);
    if (endianSwap16 != 0) mCopyRoutine = &SwapBytes16;
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    // The sink needs a text for its rtpmap line; a null name counts as empty.
    mSubsession = CServerMediaSubsession_Audio::createNew(environment, this, payloadType, timestampFrequency,
                                                          name.IsNull() ? "" : name.CStr(), numChannels1, portNum,
                                                          estBitrate);
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

void CServerMediaSubsession::InitializeAAC(CLoop* loop, UsageEnvironment& environment,
                                           ULONG maxQueuedFrmames, USHORT portNum, ULONG estBitrate,
                                           USHORT audioObjectType, USHORT sampleFrquencyProfile,
                                           USHORT channelConfiguration) {
    PrepareInitialize(loop, maxQueuedFrmames);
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
