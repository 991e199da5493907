// A published track: AddFrame (with the video front step), statistics and set-up.
#include "publishing/ServerMediaSubsessionImpl.h"

#include <limits>
#include <vector>

#include "core/Loop.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"
#include "publishing/H264AccessUnitInspector.h"
#include "publishing/LiveEdgeFanOut.h"
#include "publishing/Mpeg4VisualInspector.h"
#include "publishing/ServerMediaSubsessionAAC.h"
#include "publishing/ServerMediaSubsessionAudio.h"
#include "publishing/ServerMediaSubsessionH264.h"
#include "publishing/ServerMediaSubsessionMPEG4.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ServerMediaSubsessionImpl";

}  // namespace

CServerMediaSubsession::CServerMediaSubsession() {
    mWake.proc = &WakeWaiters;
    mWake.clientData = this;
}

// The queue, a member, releases its frames after this body has closed the subsession.
CServerMediaSubsession::~CServerMediaSubsession() { CloseSubsession(); }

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

        if (mKind != Kind::Audio) return AddVideoFrame(data, dataLen, extraData, extraDataLen, presentationTime);
        return QueueUnit(data, dataLen, extraData, extraDataLen, presentationTime, 0);
    });
}

HRESULT CServerMediaSubsession::QueueUnit(const uint8_t* data, ULONG dataLen, const uint8_t* extraData,
    ULONG extraDataLen, const struct timeval& presentationTime, uint8_t flags) {
    bool wake = false;
    const HRESULT hr = mQueue.Add(data, dataLen, extraData, extraDataLen, presentationTime, flags, &wake);
    // Waiters exist only once set-up has given the track its manager.
    if (wake) mLoop->PostWork(&mWake);
    return hr;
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
        pVal->mDataQueued = mQueue.BytesQueued();
        pVal->mFrameQueued = mQueue.FramesQueued();
        pVal->mMaxSendQueued = 0;
        pVal->mTotalSendQueued = 0;
        return S_OK;
    });
}

bool CServerMediaSubsession::WaitForFrame(FrameWaiter* waiter, uint64_t seenNext) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return mQueue.WaitForFrame(waiter, seenNext);
}

void CServerMediaSubsession::WakeWaiters(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    TARPON_DCHECK_ON_LOOP(track->mLoop);
    track->mQueue.WakeWaiters(*track->mLoop.Get());
}

CLiveEdgeFanOut* CServerMediaSubsession::LiveEdge() {
    TARPON_DCHECK_ON_LOOP(mLoop);
    if (mKind != Kind::H264) return nullptr;
    if (mLiveEdge == nullptr) mLiveEdge = std::make_unique<CLiveEdgeFanOut>(this, *mLoop.Get());
    return mLiveEdge.get();
}

void CServerMediaSubsession::LibrarySubsessionClosed(CMyServerMediaSubsession* subsession) {
    if (mSubsession == subsession) mSubsession = nullptr;
}

void CServerMediaSubsession::CloseSubsessionOnLoop(void* self) {
    auto* track = static_cast<CServerMediaSubsession*>(self);
    // A wake-up still waiting must not run on a destroyed track; here on the
    // loop no wake-up runs at the same time.
    if (track->mLoop != nullptr) track->mLoop->CancelWork(&track->mWake);
    track->mLiveEdge.reset();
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
    mQueue.SetLimit(maxQueuedFrmames == 0 ? CFrameQueue::kDefaultMaxQueued : maxQueuedFrmames);
    mKind = Kind::Audio;
    CloseSubsession();
    mLoop = loop;
    mOwnsSubsession = true;
}

void CServerMediaSubsession::InitializeVideo(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames,
    ULONG videoWidth1, ULONG videoHeight1, ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum,
    ULONG estBitrate) {
    PrepareInitialize(loop, maxQueuedFrmames);
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    if (!name.IsNull() && name.Text() == "MP4V-ES") {
        mKind = Kind::Mpeg4;
        mSubsession = CServerMediaSubsession_MPEG4::createNew(
            environment, this, portNum, estBitrate, videoWidth1, videoHeight1, timestampFrequency);
    } else if (!name.IsNull() && name.Text() == "H264") {
        mKind = Kind::H264;
        // The timestamp frequency is the MPEG-4 kind's only: H.264 over RTP runs at 90 kHz.
        mSubsession =
            CServerMediaSubsession_H264::createNew(environment, this, portNum, estBitrate, videoWidth1, videoHeight1);
    } else {
        mSubsession = nullptr;
        throw ComError(E_INVALIDARG);
    }
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

void CServerMediaSubsession::InitializeAudio(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames,
    BYTE payloadType, ULONG timestampFrequency, BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
    ULONG estBitrate, LONG endianSwap16) {
    PrepareInitialize(loop, maxQueuedFrmames);
    if (endianSwap16 != 0) mQueue.SetCopyRoutine(&SwapBytes16);
    const NarrowString name = NarrowFromBstr(payloadFormatName);
    // The sink needs a text for its rtpmap line; a null name counts as empty.
    mSubsession = CServerMediaSubsession_Audio::createNew(environment, this, payloadType, timestampFrequency,
        name.IsNull() ? "" : name.CStr(), numChannels1, portNum, estBitrate);
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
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
    mSubsession = CServerMediaSubsession_AAC::createNew(
        environment, this, portNum, estBitrate, audioObjectType, sampleFrquencyProfile, channelConfiguration);
    CHECK_HR(mSubsession != nullptr ? S_OK : E_OUTOFMEMORY);
}

}  // namespace tarpon
