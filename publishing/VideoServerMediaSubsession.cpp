// CVideoServerMediaSubsession: the viewer streams and SDP lines of the video track kinds.
#include "publishing/VideoServerMediaSubsession.h"

#include <cstring>

#include "core/ComError.h"
#include "publishing/ServerMediaSubsessionImpl.h"

namespace tarpon {

// Describes a video track and builds the source and sink of a viewer's stream. The description
// text is cached in mAuxSDPLine along with the configuration generation it came from; sdpLines
// compares that generation before it lets the base answer, so a changed configuration leads to new
// text. For a stream, the framer wraps the base's push source and the sink is then made for that
// framer. Each override runs inside GuardOr with null as its fallback value.
CVideoServerMediaSubsession::CVideoServerMediaSubsession(UsageEnvironment& env, CServerMediaSubsession* owner,
    unsigned short portNum, unsigned estBitrate, unsigned width, unsigned height)
    : CMyServerMediaSubsession(env, owner, portNum, estBitrate), mWidth(width), mHeight(height) {}

CVideoServerMediaSubsession::~CVideoServerMediaSubsession() { delete[] mAuxSDPLine; }

char const* CVideoServerMediaSubsession::sdpLines(int addressFamily) {
    return GuardOr("CVideoServerMediaSubsession::sdpLines", static_cast<char const*>(nullptr), [&]() -> char const* {
        // Both cached texts must go together: a kept fSDPLines would be returned as the old
        // description, and a kept mAuxSDPLine would put the old fmtp line into a new one.
        if (mOwner->Configuration().Generation() != mDescribedGeneration) {
            delete[] fSDPLines;
            fSDPLines = nullptr;
            delete[] mAuxSDPLine;
            mAuxSDPLine = nullptr;
        }
        return CMyServerMediaSubsession::sdpLines(addressFamily);
    });
}

char const* CVideoServerMediaSubsession::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
    return GuardOr(
        "CVideoServerMediaSubsession::getAuxSDPLine", static_cast<char const*>(nullptr), [&]() -> char const* {
            if (mAuxSDPLine != nullptr) return mAuxSDPLine;
            const CVideoConfiguration::Snapshot configuration = mOwner->Configuration().Get();
            // Comes from the same snapshot as the text, so a configuration fed after Get has a
            // different generation and the next sdpLines builds again.
            mDescribedGeneration = configuration.generation;
            std::string text =
                "a=x-dimensions:" + std::to_string(int(mWidth)) + "," + std::to_string(int(mHeight)) + "\n";
            // The library passes the sink it built for the description.
            if (rtpSink != nullptr) text += FmtpLine(rtpSink->rtpPayloadType(), configuration);
            // The caller only borrows the returned text, so it is kept in the member; the extra
            // byte holds the terminating null.
            mAuxSDPLine = new char[text.size() + 1];
            std::memcpy(mAuxSDPLine, text.c_str(), text.size() + 1);
            return mAuxSDPLine;
        });
}

FramedSource* CVideoServerMediaSubsession::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) {
    return GuardOr("CVideoServerMediaSubsession::createNewStreamSource", static_cast<FramedSource*>(nullptr),
        [&]() -> FramedSource* {
            FramedSource* source = CMyServerMediaSubsession::createNewStreamSource(clientSessionId, estBitrate);
            // Out of memory: the library refuses the SETUP for a null source, and
            // a source no framer took must be closed here or it holds the track.
            if (source == nullptr) return nullptr;
            try {
                return NewFramer(source);
            } catch (...) {
                Medium::close(source);
                throw;
            }
        });
}

RTPSink* CVideoServerMediaSubsession::createNewRTPSink(
    Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource* inputSource) {
    return GuardOr("CVideoServerMediaSubsession::createNewRTPSink", static_cast<RTPSink*>(nullptr),
        [&]() -> RTPSink* { return NewSink(rtpGroupsock, rtpPayloadTypeIfDynamic, inputSource); });
}

}  // namespace tarpon
