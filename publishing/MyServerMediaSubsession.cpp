// CMyServerMediaSubsession: the library subsession of every track kind (SDP lines per address family, a push source per
// viewer).
#include "publishing/MyServerMediaSubsession.h"

#include "core/ComError.h"
#include "publishing/PushSource.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "publishing/TrackKind.h"

namespace tarpon {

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

}  // namespace tarpon
