// CMyH264VideoRTPSink and CMyH265VideoRTPSink: the library's H.264 (RFC
// 6184, packetization mode 1) and H.265 (RFC 7798) RTP sinks, made without
// parameter sets so that viewers take them from the SDP and the stream, and
// able to send the shared packets of the track's live edge
// (TSharedPacketSink).  One per viewer stream, made by the NAL unit kinds'
// NewSink and closed by the library, on the loop thread.
#pragma once

#include <liveMedia.hh>

#include "publishing/SharedPacketSink.h"

namespace tarpon {

template <class Sink>
class TNalUnitRTPSink : public TSharedPacketSink<Sink> {
public:
    // rtpGroupsock is borrowed (the library's stream state owns it).
    static TNalUnitRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat) {
        return new TNalUnitRTPSink(env, rtpGroupsock, rtpPayloadFormat);
    }

protected:
    using TSharedPacketSink<Sink>::TSharedPacketSink;
    ~TNalUnitRTPSink() override = default;

private:
    // As the library's H.264/H.265 sink (whose own is private): the marker
    // on the packet that completes the last NAL unit of a picture (a whole
    // NAL unit, or the fragmentation unit with its end bit).
    void HandleFrame(unsigned, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned) override {
        bool completesUnit = true;
        if (this->fHNumber == 264 && numBytesInFrame >= 2 && (frameStart[0] & 0x1F) == 28)
            completesUnit = (frameStart[1] & 0x40) != 0;
        if (this->fHNumber == 265 && numBytesInFrame >= 3 && ((frameStart[0] >> 1) & 0x3F) == 49)
            completesUnit = (frameStart[2] & 0x40) != 0;
        auto* fragmenter = this->fOurFragmenter;
        auto* framer =
            fragmenter != nullptr ? static_cast<H264or5VideoStreamFramer*>(fragmenter->inputSource()) : nullptr;
        if (completesUnit && framer != nullptr && framer->pictureEndMarker()) {
            this->setMarkerBit();
            framer->pictureEndMarker() = False;
        }
        this->setTimestamp(framePresentationTime);
    }
};

using CMyH264VideoRTPSink = TNalUnitRTPSink<H264VideoRTPSink>;
using CMyH265VideoRTPSink = TNalUnitRTPSink<H265VideoRTPSink>;

}  // namespace tarpon
