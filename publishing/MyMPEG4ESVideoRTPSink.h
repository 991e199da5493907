// CMyMPEG4ESVideoRTPSink: the library's MPEG-4 Visual RTP sink (RFC 3016),
// made without profile-and-level indication or configuration bytes, at the
// track's own clock rate, and able to send the shared packets of the
// track's live edge (TSharedPacketSink).  One per viewer stream, made by
// CServerMediaSubsession_MPEG4 and closed by the library, on the loop thread.
#pragma once

#include <liveMedia.hh>

#include "publishing/SharedPacketSink.h"

namespace tarpon {

class CMyMPEG4ESVideoRTPSink : public TSharedPacketSink<MPEG4ESVideoRTPSink> {
public:
    // rtpGroupsock is borrowed (the library's stream state owns it).
    static CMyMPEG4ESVideoRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGroupsock,
        unsigned char rtpPayloadFormat, u_int32_t rtpTimestampFrequency) {
        return new CMyMPEG4ESVideoRTPSink(env, rtpGroupsock, rtpPayloadFormat, rtpTimestampFrequency);
    }

protected:
    CMyMPEG4ESVideoRTPSink(
        UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat, u_int32_t rtpTimestampFrequency)
        : TSharedPacketSink<MPEG4ESVideoRTPSink>(env, rtpGroupsock, rtpPayloadFormat, rtpTimestampFrequency) {}
    ~CMyMPEG4ESVideoRTPSink() override = default;

private:
    void HandleFrame(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned numRemainingBytes) override {
        MPEG4ESVideoRTPSink::doSpecialFrameHandling(
            fragmentationOffset, frameStart, numBytesInFrame, framePresentationTime, numRemainingBytes);
    }
};

}  // namespace tarpon
