// One received track: its properties, its playing, and its reception statistics.
#include "receiving/MediaSubsessionImpl.h"

#include <strings.h>

#include <new>

#include "core/DebugPrintf.h"
#include "core/Loop.h"
#include "core/Marshal.h"
#include "platform/Bstr.h"
#include "receiving/FmtpParameters.h"
#include "receiving/MyMediaSink.h"

namespace tarpon {

namespace {

// Carries a host's calls on one received track to the loop thread and answers them there from the
// library's track. The public methods only marshal to their Impl counterparts, which check that
// the track is still attached before they use it. Playing means putting a sink on the track's read
// source: StartSink and CloseSink do this for the host and for a frame tap, and mHostPlays records
// whose sink it is. A track has one sink at a time, so SetTap, StartPlayingImpl and
// StopPlayingImpl replace it or share it. Tap, connection and silence timeout are kept here, so
// that a later sink gets them too.
constexpr char kSourceFile[] = "MediaSubsessionImpl";

// A null text is a valid property value: it gives a null BSTR and S_OK. Only a null result for a
// non-null text counts as out of memory, and then *pVal is left as it was.
HRESULT StringProperty(const char* text, BSTR* pVal) {
    BSTR result = BstrFromNarrow(text);
    if (result == nullptr && text != nullptr) return E_OUTOFMEMORY;
    *pVal = result;
    return S_OK;
}

// The body of a property read on the loop thread: a track that is gone or a
// null out-pointer fails with this file's error line; read gives the value.
template <class T, class Read>
HRESULT ReadProperty(const char* boundary, MediaSubsession* track, T* pVal, Read read) {
    return Guard(boundary, [&]() -> HRESULT {
        // The track is checked before pVal and before read runs, so read may take a reference
        // without a check of its own.
        CHECK_POINTER(track);
        CHECK_POINTER(pVal);
        *pVal = read(*track);
        return S_OK;
    });
}

}  // namespace

// This and the other public methods must not touch mMediaSubsession themselves: Detach may clear
// it on the loop thread at the same moment.
HRESULT CMediaSubsession::get_MediumName(BSTR* pVal) {
    return MarshalCall(this, &CMediaSubsession::MediumNameImpl, pVal);
}
HRESULT CMediaSubsession::get_CodecName(BSTR* pVal) {
    return MarshalCall(this, &CMediaSubsession::CodecNameImpl, pVal);
}
HRESULT CMediaSubsession::StartPlaying(IMediaSubsessionCB* callback) {
    return MarshalCall(this, &CMediaSubsession::StartPlayingImpl, callback);
}
HRESULT CMediaSubsession::SetPacketReorderingThresholdTime(ULONG uSeconds) {
    return MarshalCall(this, &CMediaSubsession::SetPacketReorderingThresholdTimeImpl, uSeconds);
}
HRESULT CMediaSubsession::get_VideoWidth(USHORT* pVal) {
    return MarshalCall(this, &CMediaSubsession::VideoWidthImpl, pVal);
}
HRESULT CMediaSubsession::get_VideoHeight(USHORT* pVal) {
    return MarshalCall(this, &CMediaSubsession::VideoHeightImpl, pVal);
}
HRESULT CMediaSubsession::get_VideoFPS(ULONG* pVal) { return MarshalCall(this, &CMediaSubsession::VideoFPSImpl, pVal); }
HRESULT CMediaSubsession::get_NumChannels(ULONG* pVal) {
    return MarshalCall(this, &CMediaSubsession::NumChannelsImpl, pVal);
}
HRESULT CMediaSubsession::get_RTPTimestampFrequency(ULONG* pVal) {
    return MarshalCall(this, &CMediaSubsession::RTPTimestampFrequencyImpl, pVal);
}
HRESULT CMediaSubsession::StopPlaying() { return MarshalCall(this, &CMediaSubsession::StopPlayingImpl); }
HRESULT CMediaSubsession::SetPortNumber(USHORT port) {
    return MarshalCall(this, &CMediaSubsession::SetPortNumberImpl, port);
}

HRESULT CMediaSubsession::MediumNameImpl(BSTR* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::MediumNameImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(pVal);
        return StringProperty(mMediaSubsession->mediumName(), pVal);
    });
}

HRESULT CMediaSubsession::CodecNameImpl(BSTR* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::CodecNameImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(pVal);
        return StringProperty(mMediaSubsession->codecName(), pVal);
    });
}

// The library takes the size from the SDP, not from received frames, and reports 0 when the
// description gives none.
HRESULT CMediaSubsession::VideoWidthImpl(USHORT* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return ReadProperty("CMediaSubsession::VideoWidthImpl", mMediaSubsession, pVal,
        [](MediaSubsession& track) { return track.videoWidth(); });
}

HRESULT CMediaSubsession::VideoHeightImpl(USHORT* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return ReadProperty("CMediaSubsession::VideoHeightImpl", mMediaSubsession, pVal,
        [](MediaSubsession& track) { return track.videoHeight(); });
}

HRESULT CMediaSubsession::VideoFPSImpl(ULONG* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return ReadProperty("CMediaSubsession::VideoFPSImpl", mMediaSubsession, pVal,
        [](MediaSubsession& track) { return track.videoFPS(); });
}

HRESULT CMediaSubsession::NumChannelsImpl(ULONG* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return ReadProperty("CMediaSubsession::NumChannelsImpl", mMediaSubsession, pVal,
        [](MediaSubsession& track) { return track.numChannels(); });
}

// Ticks per second of the RTP timestamps, for example 90000 for H.264: a step of 3000 ticks is
// then 1/30 s.
HRESULT CMediaSubsession::RTPTimestampFrequencyImpl(ULONG* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return ReadProperty("CMediaSubsession::RTPTimestampFrequencyImpl", mMediaSubsession, pVal,
        [](MediaSubsession& track) { return track.rtpTimestampFrequency(); });
}

// How long the source waits for a missing packet before it gives it up as lost, in microseconds:
// 200000 is 0.2 s. A longer wait repairs more reordering but delays the frames behind a real loss
// by as much.
HRESULT CMediaSubsession::SetPacketReorderingThresholdTimeImpl(ULONG uSeconds) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::SetPacketReorderingThresholdTimeImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        // A raw-UDP track has no RTP source to tune.
        RTPSource* source = mMediaSubsession->rtpSource();
        // The caller therefore gets the same error for a track without an RTP source as for a
        // detached one.
        CHECK_POINTER(source);
        source->setPacketReorderingThresholdTime(uSeconds);
        return S_OK;
    });
}

HRESULT CMediaSubsession::SetPortNumberImpl(USHORT port) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::SetPortNumberImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        // The library refuses once the read source exists and says why in the
        // result message; that refusal is the caller's mistake, not ours.
        return mMediaSubsession->setClientPortNum(port) ? S_OK : E_INVALIDARG;
    });
}

HRESULT CMediaSubsession::StartPlayingImpl(IMediaSubsessionCB* callback) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::StartPlayingImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        // A second StartPlaying succeeds without effect: the running sink keeps its first callback
        // and the new one is not used. Both conditions are needed, because a sink without
        // mHostPlays is only the tap's and has to be replaced.
        if (mMediaSubsession->sink != nullptr && mHostPlays) {
            DebugPrintf("CMediaSubsession::StartPlaying: already playing\n");
            return S_OK;
        }
        // The module's own reader of a tapped track gives way to the host's.
        CloseSink();
        const HRESULT hr = StartSink(callback);
        mHostPlays = SUCCEEDED(hr);
        return hr;
    });
}

// The caller has checked that the track is attached and has closed any earlier sink; a sink still
// recorded here would be overwritten and never closed. Setting mHostPlays is left to the caller
// too.
HRESULT CMediaSubsession::StartSink(IMediaSubsessionCB* callback) {
    FramedSource* source = mMediaSubsession->readSource();
    CHECK_POINTER(source);
    // The sink starts with the connection and silence timeout stored so far, so both may be set
    // before anything plays.
    CMyMediaSink* sink = CMyMediaSink::createNew(mMediaSubsession->parentSession().envir(), *mLoop.Get(), callback,
        *mMediaSubsession, mConnection, mSilenceTimeout);
    if (sink == nullptr) return E_OUTOFMEMORY;
    // Given before startPlaying, so that the tap is in place when the first frame arrives.
    sink->SetTap(mTap);
    // Recorded before the first GetBuffer, so that a StopPlaying made from
    // inside it finds the track playing.
    mMediaSubsession->sink = sink;
    // The first GetBuffer runs inside; its outcome shows in the callbacks,
    // not in this call's result.
    sink->startPlaying(*source, nullptr, nullptr);
    return S_OK;
}

// Leaves mHostPlays alone, so callers must bring it into line themselves. Needs an attached track.
void CMediaSubsession::CloseSink() {
    auto* sink = static_cast<CMyMediaSink*>(mMediaSubsession->sink);
    if (sink == nullptr) return;
    // Cleared before the sink is stopped, so that anything running during the stop or close finds
    // no sink and cannot close it twice.
    mMediaSubsession->sink = nullptr;
    sink->stopPlaying();
    CMyMediaSink::Close(sink);
}

// A detached track ignores the call, and the tap is not stored.
void CMediaSubsession::SetTap(CFrameTap* tap) {
    if (mMediaSubsession == nullptr) return;
    auto* sink = static_cast<CMyMediaSink*>(mMediaSubsession->sink);
    // Stored before StartSink runs below, because StartSink gives the new sink whatever mTap
    // holds.
    mTap = tap;
    // The host's sink is kept and only its tap is exchanged, so the host's playing is not
    // interrupted by a tap coming or going.
    if (sink != nullptr && mHostPlays) {
        sink->SetTap(tap);
        return;
    }
    // Any sink left here is the module's own. It is closed even when another tap follows, and with
    // a null tap the track is then no longer read.
    CloseSink();
    // SetTap returns nothing, so a failed start is passed to CheckHr instead of being dropped.
    if (tap != nullptr) CheckHr(StartSink(nullptr), kSourceFile, __LINE__);
}

HRESULT CMediaSubsession::StopPlayingImpl() {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::StopPlayingImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        // The tap's own sink is not the host's to stop, so with only a tap reading the host gets
        // S_OK and the tap goes on.
        if (mMediaSubsession->sink == nullptr || !mHostPlays) {
            DebugPrintf("CMediaSubsession::StopPlaying: not playing\n");
            return S_OK;
        }
        // Cleared before CloseSink, so that the sink started for the tap afterwards is not taken
        // for the host's. If that start fails, its error is returned although the host's playing
        // has already ended.
        mHostPlays = false;
        CloseSink();
        // A tapped track goes on being read for its tap.
        if (mTap != nullptr) return StartSink(nullptr);
        return S_OK;
    });
}

HRESULT CMediaSubsession::get_Synchronized(VARIANT_BOOL* pVal) {
    return MarshalCall(this, &CMediaSubsession::SynchronizedImpl, pVal);
}
HRESULT CMediaSubsession::GetReceptionStats(tagRECEPTION_STATS* pVal) {
    return MarshalCall(this, &CMediaSubsession::ReceptionStatsImpl, pVal);
}
HRESULT CMediaSubsession::put_SilenceTimeout(ULONG milliseconds) {
    return MarshalCall(this, &CMediaSubsession::PutSilenceTimeoutImpl, milliseconds);
}
HRESULT CMediaSubsession::get_SilenceTimeout(ULONG* milliseconds) {
    return MarshalCall(this, &CMediaSubsession::GetSilenceTimeoutImpl, milliseconds);
}

HRESULT CMediaSubsession::SynchronizedImpl(VARIANT_BOOL* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::SynchronizedImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(pVal);
        // Until a sender report has been used, the library derives presentation times from the
        // receiver's own clock. A track without an RTP source answers VARIANT_FALSE rather than
        // failing.
        RTPSource* source = mMediaSubsession->rtpSource();
        *pVal = source != nullptr && source->hasBeenSynchronizedUsingRTCP() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

HRESULT CMediaSubsession::ReceptionStatsImpl(tagRECEPTION_STATS* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::ReceptionStatsImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(pVal);
        // Filled locally and copied out at the end. Without an RTP source the host gets S_OK and a
        // structure of zeros.
        tagRECEPTION_STATS stats{};
        if (RTPSource* source = mMediaSubsession->rtpSource()) {
            RTPReceptionStatsDB::Iterator it(source->receptionStatsDB());
            struct timeval latest {};
            // One entry per sender (SSRC). True includes senders that have been silent since the
            // last reception report, whose packets would otherwise drop out of the totals.
            while (RTPReceptionStats* sender = it.next(True)) {
                stats.packetsReceived += sender->totNumPacketsReceived();
                stats.packetsExpected += sender->totNumPacketsExpected();
                // Jitter cannot be added up over senders, so the largest one is reported, in RTP
                // timestamp units.
                if (sender->jitter() > stats.jitter) stats.jitter = sender->jitter();
                const struct timeval& arrival = sender->lastReceivedSR_time();
                // Picks the sender report that arrived last over all senders; seconds of 0 mean
                // that this sender has sent none. Microseconds decide only within the same second:
                // 11 s 5 us is later than 10 s 900000 us.
                if (arrival.tv_sec != 0 && (arrival.tv_sec > latest.tv_sec ||
                                               (arrival.tv_sec == latest.tv_sec && arrival.tv_usec > latest.tv_usec))) {
                    latest = arrival;
                    stats.senderReports = 1;
                    stats.lastSRNtpMsw = sender->lastReceivedSR_NTPmsw();
                    stats.lastSRNtpLsw = sender->lastReceivedSR_NTPlsw();
                    stats.lastSRArrival = PresentationTime100ns(arrival);
                }
            }
            // Signed, because duplicates count as received: 100 expected and 98 received give 2,
            // but 100 expected and 103 received give -3. Widening first keeps the subtraction from
            // wrapping round.
            stats.packetsLost = int32_t(int64_t(stats.packetsExpected) - int64_t(stats.packetsReceived));
        }
        *pVal = stats;
        return S_OK;
    });
}

HRESULT CMediaSubsession::PutSilenceTimeoutImpl(ULONG milliseconds) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::PutSilenceTimeoutImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        // Kept for sinks started later, while the line below changes the one running now, whether
        // it is the host's or the tap's.
        mSilenceTimeout = milliseconds;
        if (auto* sink = static_cast<CMyMediaSink*>(mMediaSubsession->sink)) sink->SetSilenceTimeout(milliseconds);
        return S_OK;
    });
}

HRESULT CMediaSubsession::GetSilenceTimeoutImpl(ULONG* milliseconds) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CMediaSubsession::GetSilenceTimeoutImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(milliseconds);
        *milliseconds = mSilenceTimeout;
        return S_OK;
    });
}

HRESULT CMediaSubsession::GetPayloadFormat(BSTR* codecName, BYTE* payloadType, ULONG* parameterCount) {
    return MarshalCall(this, &CMediaSubsession::GetPayloadFormatImpl, codecName, payloadType, parameterCount);
}
HRESULT CMediaSubsession::GetParameter(ULONG index, BSTR* name, BSTR* value) {
    return MarshalCall(this, &CMediaSubsession::GetParameterImpl, index, name, value);
}
HRESULT CMediaSubsession::FindParameter(BSTR name, BSTR* value) {
    return MarshalCall(this, &CMediaSubsession::FindParameterImpl, name, value);
}

// Each out-pointer is optional, and a null one is skipped. parameterCount is the bound for
// GetParameter's index, since both parse the same SDP lines for the same payload type.
HRESULT CMediaSubsession::GetPayloadFormatImpl(BSTR* codecName, BYTE* payloadType, ULONG* parameterCount) {
    return Guard("CMediaSubsession::GetPayloadFormatImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        const auto parameters =
            FmtpParameters::Parse(mMediaSubsession->savedSDPLines(), mMediaSubsession->rtpPayloadFormat());
        BSTR name = nullptr;
        // The name is made before anything is written, so that running out of memory leaves all
        // the caller's variables untouched.
        if (codecName != nullptr) CHECK_HR(StringProperty(mMediaSubsession->codecName(), &name));
        if (codecName != nullptr) *codecName = name;
        if (payloadType != nullptr) *payloadType = mMediaSubsession->rtpPayloadFormat();
        if (parameterCount != nullptr) *parameterCount = ULONG(parameters.size());
        return S_OK;
    });
}

HRESULT CMediaSubsession::GetParameterImpl(ULONG index, BSTR* name, BSTR* value) {
    return Guard("CMediaSubsession::GetParameterImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(name);
        CHECK_POINTER(value);
        const auto parameters =
            FmtpParameters::Parse(mMediaSubsession->savedSDPLines(), mMediaSubsession->rtpPayloadFormat());
        // The index counts from 0: with 3 parameters, 0 to 2 are valid and 3 fails.
        if (index >= parameters.size()) return E_INVALIDARG;
        BSTR n = nullptr, v = nullptr;
        CHECK_HR(StringProperty(parameters[index].first.c_str(), &n));
        const HRESULT hr = StringProperty(parameters[index].second.c_str(), &v);
        // The name is not yet the caller's, so it has to be freed here before CHECK_HR leaves the
        // function. Both outputs are written together or not at all.
        if (FAILED(hr)) SysFreeString(n);
        CHECK_HR(hr);
        *name = n;
        *value = v;
        return S_OK;
    });
}

HRESULT CMediaSubsession::FindParameterImpl(BSTR name, BSTR* value) {
    return Guard("CMediaSubsession::FindParameterImpl", [&]() -> HRESULT {
        CHECK_POINTER(mMediaSubsession);
        CHECK_POINTER(value);
        const NarrowString wanted = NarrowFromBstr(name);
        const auto parameters =
            FmtpParameters::Parse(mMediaSubsession->savedSDPLines(), mMediaSubsession->rtpPayloadFormat());
        for (const auto& parameter : parameters) {
            // Names are compared without regard to case, so "Packetization-Mode" finds
            // "packetization-mode". The first match wins if a name is repeated.
            if (strcasecmp(parameter.first.c_str(), wanted.Text().c_str()) != 0) continue;
            return StringProperty(parameter.second.c_str(), value);
        }
        *value = nullptr;
        // An absent parameter is no error: S_FALSE passes SUCCEEDED, so callers have to compare
        // with S_OK or look for the null value.
        return S_FALSE;
    });
}

}  // namespace tarpon
