// CMyServerMediaSubsession: the library subsession of every track kind (SDP lines per address family, a push source per
// viewer).
#include "publishing/MyServerMediaSubsession.h"

#include <sys/time.h>

#include "core/ComError.h"
#include "publishing/PushSource.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "publishing/TrackKind.h"

namespace tarpon {

namespace {

// RTPSink::convertToRTPTimestamp is kept for RTCP's use; a derived class may
// name it, and so reach it on any sink.  Never instantiated.
struct SinkTimestamps : RTPSink {
    static u_int32_t Convert(RTPSink& sink, struct timeval time) {
        return (sink.*&SinkTimestamps::convertToRTPTimestamp)(time);
    }
};

}  // namespace

CMyServerMediaSubsession::CMyServerMediaSubsession(
    UsageEnvironment& env, CServerMediaSubsession* owner, CTrackKind& kind, unsigned short portNum, unsigned estBitrate)
    : OnDemandServerMediaSubsession(env, False, portNum == 0 ? kDefaultInitialPortNum : portNum),
      mOwner(owner),
      mKind(kind),
      mEstBitrate(estBitrate) {}

CMyServerMediaSubsession::~CMyServerMediaSubsession() {
    mOwner->LibrarySubsessionClosed(this);
    // May destroy the track, here on the loop thread; it no longer refers to us.
    mOwnerReference.Reset();
}

void CMyServerMediaSubsession::KeepOwnerAlive() {
    if (!mOwnerReference) mOwnerReference = ComPtr<IServerMediaSubsession>(mOwner);
}

char const* CMyServerMediaSubsession::sdpLines(int addressFamily) {
    return GuardOr("CMyServerMediaSubsession::sdpLines", static_cast<char const*>(nullptr), [&]() -> char const* {
        if (mKind.DescriptionGeneration() != mDescribedGeneration) {
            // Lines made from older parameter sets, for either family.
            delete[] fSDPLines;
            fSDPLines = nullptr;
            mSDPLinesIPv4.clear();
            mSDPLinesIPv6.clear();
        }
        std::string& kept = addressFamily == AF_INET6 ? mSDPLinesIPv6 : mSDPLinesIPv4;
        if (fSDPLines != nullptr && addressFamily != mSDPLinesFamily) {
            delete[] fSDPLines;
            fSDPLines = kept.empty() ? nullptr : strDup(kept.c_str());
        }
        mSDPLinesFamily = addressFamily;
        char const* lines = OnDemandServerMediaSubsession::sdpLines(addressFamily);
        if (lines != nullptr && kept.empty()) kept = lines;
        return lines;
    });
}

char const* CMyServerMediaSubsession::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
    return GuardOr("CMyServerMediaSubsession::getAuxSDPLine", static_cast<char const*>(nullptr), [&]() -> char const* {
        mAuxSDPLines = mKind.AuxSdpLines(rtpSink, &mDescribedGeneration);
        return mAuxSDPLines.c_str();
    });
}

FramedSource* CMyServerMediaSubsession::createNewStreamSource(unsigned, unsigned& estBitrate) {
    return GuardOr(
        "CMyServerMediaSubsession::createNewStreamSource", static_cast<FramedSource*>(nullptr), [&]() -> FramedSource* {
            estBitrate = mEstBitrate;
            CPushSource* source = CPushSource::createNew(envir(), mOwner);
            // Out of memory: the library refuses the SETUP for a null source,
            // and a source no framer took must be closed here or it holds the
            // track.
            if (source == nullptr) return nullptr;
            try {
                return mKind.NewFramer(envir(), source);
            } catch (...) {
                Medium::close(source);
                throw;
            }
        });
}

RTPSink* CMyServerMediaSubsession::createNewRTPSink(
    Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource*) {
    return GuardOr("CMyServerMediaSubsession::createNewRTPSink", static_cast<RTPSink*>(nullptr),
        [&]() -> RTPSink* { return mKind.NewSink(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic); });
}

void CMyServerMediaSubsession::startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum,
    TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp,
    ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
    void* serverRequestAlternativeByteHandlerClientData) {
    // The library ties the RTP-Info timestamp to the first frame the sink
    // sends (it presets the sink's next timestamp), and each track of a
    // viewer starts at a different frame (video at a picture, audio at the
    // first frame after it): a player that times packets from RTP-Info
    // until the first sender report (ffmpeg) then sees the tracks shifted
    // against each other, and at that report one track jumps back by up to
    // a frame, two pictures of it falling on one time.  The sink keeps its
    // own time line instead, the one its reports use from the start, and
    // RTP-Info names the timestamp that stands for now on it: every track's
    // RTP-Info stands for the same instant, and a frame from the queue
    // (before the PLAY) simply comes with an earlier timestamp.
    auto* stream = static_cast<StreamState*>(streamToken);
    RTPSink* sink = stream != nullptr ? stream->rtpSink() : nullptr;
    const unsigned frequency = sink != nullptr ? sink->rtpTimestampFrequency() : 0;
    // Frequencies above 1 MHz cannot be given back tick for tick in whole
    // microseconds; a preset left from an earlier PLAY is the library's.
    const bool keepLine =
        sink != nullptr && frequency != 0 && frequency <= 1000000 && !sink->nextTimestampHasBeenPreset();
    const u_int32_t base = keepLine ? SinkTimestamps::Convert(*sink, timeval{0, 0}) : 0;
    OnDemandServerMediaSubsession::startStream(clientSessionId, streamToken, tcpSocketNum, rtcpRRHandler,
        rtcpRRHandlerClientData, rtpSeqNum, rtpTimestamp, serverRequestAlternativeByteHandler,
        serverRequestAlternativeByteHandlerClientData);
    // Nothing to undo when the preset was skipped (a sink with more
    // destinations).
    if (!keepLine || !sink->nextTimestampHasBeenPreset()) return;
    // While the preset stands, the time converted next gets the preset
    // timestamp and the line is moved to match: a time whose ticks are the
    // preset's distance from the line's start puts the line back.
    const u_int32_t ticks = u_int32_t(rtpTimestamp - base);
    const u_int32_t remainder = ticks % frequency;
    const timeval back{
        time_t(ticks / frequency), suseconds_t((uint64_t(remainder) * 1000000 + frequency / 2) / frequency)};
    SinkTimestamps::Convert(*sink, back);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    rtpTimestamp = SinkTimestamps::Convert(*sink, now);
}

}  // namespace tarpon
