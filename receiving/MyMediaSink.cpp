// The sink that hands a received track's frames to the host's callback.
#include "receiving/MyMediaSink.h"

#include <new>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "platform/Bstr.h"

namespace tarpon {

namespace {
constexpr char kSourceFile[] = "MyMediaSink";
}

hyper PresentationTime100ns(const struct timeval& presentationTime) {
    // Signed 64-bit arithmetic throughout.  The seconds are taken whole: cut
    // to 32 bits, every time from 2038 on would come out negative.
    const int64_t seconds = static_cast<int64_t>(presentationTime.tv_sec);
    const int64_t microseconds = static_cast<int32_t>(presentationTime.tv_usec);
    // Microseconds become 100 ns units by the factor 10: 1 s and 500000 µs give 1500000 µs, so
    // 15000000.
    return (seconds * 1000000 + microseconds) * 10;
}

CMyMediaSink* CMyMediaSink::createNew(UsageEnvironment& env, CLoop& loop, IMediaSubsessionCB* callback,
    MediaSubsession& track, std::shared_ptr<CConnectionLink> connection, ULONG silenceMilliseconds) {
    TARPON_DCHECK_ON_LOOP(&loop);
    auto* sink =
        new (std::nothrow) CMyMediaSink(env, loop, callback, track, std::move(connection), silenceMilliseconds);
    // The watch gets this pointer as client data, so it starts once the object is fully built.
    if (sink != nullptr) sink->StartWatching();
    return sink;
}

CMyMediaSink::CMyMediaSink(UsageEnvironment& env, CLoop& loop, IMediaSubsessionCB* callback, MediaSubsession& track,
    std::shared_ptr<CConnectionLink> connection, ULONG silenceMilliseconds)
    : MediaSink(env),
      mLoop(loop),
      mCallback(callback),
      mTrack(track),
      mConnection(std::move(connection)),
      mSilence(silenceMilliseconds) {
    if (mCallback) {
        // An optional interface: a callback object without it is not told.
        IMediaSubsessionEndCB* end = nullptr;
        if (SUCCEEDED(mCallback->QueryInterface(IMediaSubsessionEndCB::iid, reinterpret_cast<void**>(&end))) &&
            end != nullptr) {
            // Attach takes over the reference QueryInterface returned, with no further AddRef.
            mEndCallback = ComPtr<IMediaSubsessionEndCB>::Attach(end);
        }
    }
}

CMyMediaSink::~CMyMediaSink() { StopWatching(); }

void CMyMediaSink::StartWatching() {
    if (!mEndCallback) return;
    if (RTCPInstance* rtcp = mTrack.rtcpInstance()) {
        rtcp->setByeWithReasonHandler(&OnBye, this);
        mByeHandlerSet = true;
    }
    // Packets counted before the watch do not pass for new ones. The silence time runs from here,
    // so a track that never receives a packet can end by silence too.
    if (RTPSource* source = mTrack.rtpSource()) mLastPackets = source->receptionStatsDB().totNumPacketsReceived();
    mLastPacketTime = std::chrono::steady_clock::now();
    mCheckTask = envir().taskScheduler().scheduleDelayedTask(100000, &OnCheck, this);
}

void CMyMediaSink::StopWatching() {
    // The library accepts a null token and clears the one it unschedules, so End, Close and the
    // destructor can each come through here.
    envir().taskScheduler().unscheduleDelayedTask(mCheckTask);
    if (mByeHandlerSet) {
        if (RTCPInstance* rtcp = mTrack.rtcpInstance()) rtcp->setByeWithReasonHandler(nullptr, nullptr);
        mByeHandlerSet = false;
    }
}

void CMyMediaSink::OnBye(void* clientData, char const* reason) {
    auto* self = static_cast<CMyMediaSink*>(clientData);
    TARPON_DCHECK_ON_LOOP(&self->mLoop);
    // The library calls a BYE handler once and forgets it.
    self->mByeHandlerSet = false;
    // End may delete the sink, when the host closes it inside OnTrackEnded. After this call self
    // must not be touched; reason is a separate heap string that the handler has to free.
    self->End(TARPON_TRACK_END_BYE, reason);
    delete[] reason;
}

void CMyMediaSink::OnCheck(void* clientData) {
    auto* self = static_cast<CMyMediaSink*>(clientData);
    // The task has fired, so its token is stale and must not be unscheduled later.
    self->mCheckTask = nullptr;
    self->Check();
}

void CMyMediaSink::Check() {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    if (mEnded) return;
    const auto now = std::chrono::steady_clock::now();
    if (RTPSource* source = mTrack.rtpSource()) {
        const unsigned packets = source->receptionStatsDB().totNumPacketsReceived();
        if (packets != mLastPackets) {
            mLastPackets = packets;
            mLastPacketTime = now;
        }
    }
    // Tested before silence: when both hold, the host is told of the connection.
    if (mConnection && !mConnection->Open()) {
        End(TARPON_TRACK_END_CONNECTION, nullptr);
        return;
    }
    // With 5000 ms and the last new packet noted at 2000 ms, the first check at or after 7000 ms
    // ends the track. As End may delete the sink, nothing follows it but the return.
    if (mSilence.count() > 0 && now - mLastPacketTime >= mSilence) {
        End(TARPON_TRACK_END_SILENCE, nullptr);
        return;
    }
    mCheckTask = envir().taskScheduler().scheduleDelayedTask(100000, &OnCheck, this);
}

void CMyMediaSink::End(LONG reason, const char* detail) {
    if (mEnded || mClosePending || !mEndCallback) return;
    // Set before the host is called, so that an end arriving during OnTrackEnded is not reported
    // again.
    mEnded = true;
    StopWatching();
    BSTR text = BstrFromNarrow(detail);
    // Raised before the call: a Close from inside it then sets mClosePending instead of deleting
    // the sink under the running code.
    ++mCallbackDepth;
    mEndCallback->OnTrackEnded(reason, text);
    SysFreeString(text);
    FinishCallback();
}

void CMyMediaSink::Close(CMyMediaSink* sink) {
    if (sink == nullptr) return;
    TARPON_DCHECK_ON_LOOP(&sink->mLoop);
    sink->StopWatching();
    // This also clears fSource, so a later continuePlaying returns False.
    sink->stopPlaying();
    if (sink->mCallbackDepth > 0) {
        sink->mClosePending = true;
        return;
    }
    Medium::close(sink);
}

bool CMyMediaSink::FinishCallback() {
    // With two callbacks nested and Close called in the inner one, the inner return brings the
    // depth to 1 and keeps the sink; the outer brings it to 0 and deletes it. Both get true and
    // must leave the members alone.
    --mCallbackDepth;
    if (!mClosePending) return false;
    if (mCallbackDepth == 0) Medium::close(this);
    return true;
}

Boolean CMyMediaSink::continuePlaying() {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    if (fSource == nullptr) return False;
    const HRESULT outcome = Guard("CMyMediaSink::continuePlaying", [&]() -> HRESULT {
        HRESULT hr = E_POINTER;
        if (mCallback) {
            ++mCallbackDepth;
            hr = mCallback->GetBuffer(&mBufferSize, &mBuffer);
            // Comes before the check of hr, a local that outlives the sink. S_FALSE is a success
            // code, so a closed sink reports no failure either.
            if (FinishCallback()) return S_FALSE;
            CHECK_HR(hr);
        } else if (mTap != nullptr) {
            mBuffer = mTap->Buffer(&mBufferSize);
        } else {
            throw ComError(hr);
        }
        // A frame already buffered can be delivered, and the sink closed, before this returns;
        // nothing after it may use a member.
        fSource->getNextFrame(mBuffer, mBufferSize, &AfterGettingFrame, this, &MediaSink::onSourceClosure, this);
        return S_OK;
    });
    if (FAILED(outcome)) ReportFailure("no more frames for this track: the host's GetBuffer failed", outcome);
    return True;
}

void CMyMediaSink::AfterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
    struct timeval presentationTime, unsigned durationInMicroseconds) {
    static_cast<CMyMediaSink*>(clientData)
        ->AfterGettingFrame1(frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void CMyMediaSink::AfterGettingFrame1(
    unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime, unsigned durationInMicroseconds) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    const hyper start = PresentationTime100ns(presentationTime);
    // A duration of 20000 µs adds 200000 units; a duration of 0 makes end equal start.
    const hyper end = start + static_cast<hyper>(durationInMicroseconds) * 10;
    const HRESULT outcome = Guard("CMyMediaSink::afterGettingFrame", [&]() -> HRESULT {
        HRESULT hr = E_POINTER;
        if (mTap != nullptr) {
            RTPSource* rtp = mTrack.rtpSource();
            const bool marker = rtp != nullptr && rtp->curPacketMarkerBit();
            // The tap comes before the host, since Receive may end with the sink deleted.
            mTap->OnFrame(mBuffer, frameSize, numTruncatedBytes, presentationTime, marker);
            if (!mCallback) return S_OK;
        }
        if (!mCallback) throw ComError(hr);
        ++mCallbackDepth;
        hr = mCallback->Receive(mBuffer, frameSize, numTruncatedBytes, start, end);
        if (FinishCallback()) return S_FALSE;
        CHECK_HR(hr);
        return S_OK;
    });
    if (FAILED(outcome)) ReportFailure("no more frames for this track: the host's Receive failed", outcome);
    // S_FALSE means the sink may be gone, and a failure ends the reading: without a new request no
    // further frame arrives.
    if (outcome != S_OK) return;
    continuePlaying();
}

}  // namespace tarpon
