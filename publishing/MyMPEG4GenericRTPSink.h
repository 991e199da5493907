// CMyMPEG4GenericRTPSink: the library's MPEG4-GENERIC RTP sink (RFC 3640)
// for AAC-hbr, able to send the shared packets of the track's live edge
// (TSharedPacketSink).  One per viewer stream, made by
// CServerMediaSubsession_AAC and closed by the library, on the loop thread.
#pragma once

#include <liveMedia.hh>

#include "publishing/SharedPacketSink.h"

namespace tarpon {

// The AU header section of each packet: its 16-bit length in bits, then one
// AU header (13-bit AU size, 3-bit index).
constexpr unsigned kAacHbrHeaderSize = 4;

class CMyMPEG4GenericRTPSink : public TSharedPacketSink<MPEG4GenericRTPSink, kAacHbrHeaderSize> {
public:
    // rtpGroupsock is borrowed (the library's stream state owns it);
    // configString is borrowed for the sink's life (the library keeps the
    // pointer): the track kind's, which outlives every sink.
    static CMyMPEG4GenericRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGroupsock,
        unsigned char rtpPayloadFormat, unsigned timestampFrequency, char const* configString, unsigned numChannels) {
        return new CMyMPEG4GenericRTPSink(
            env, rtpGroupsock, rtpPayloadFormat, timestampFrequency, configString, numChannels);
    }

protected:
    CMyMPEG4GenericRTPSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat,
        unsigned timestampFrequency, char const* configString, unsigned numChannels)
        : TSharedPacketSink<MPEG4GenericRTPSink, kAacHbrHeaderSize>(
              env, rtpGroupsock, rtpPayloadFormat, timestampFrequency, "audio", "AAC-hbr", configString, numChannels) {}
    ~CMyMPEG4GenericRTPSink() override = default;

private:
    // As the library's AAC-hbr packing (whose own is private): every packet
    // of an AU carries the whole AU's size, the one that ends it the marker.
    void HandleFrame(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned numRemainingBytes) override {
        const unsigned auSize = fragmentationOffset + numBytesInFrame + numRemainingBytes;
        const unsigned char headers[kAacHbrHeaderSize] = {
            0, 16, (unsigned char)(auSize >> 5), (unsigned char)((auSize & 0x1F) << 3)};
        setSpecialHeaderBytes(headers, sizeof headers);
        if (numRemainingBytes == 0) setMarkerBit();
        MultiFramedRTPSink::doSpecialFrameHandling(
            fragmentationOffset, frameStart, numBytesInFrame, framePresentationTime, numRemainingBytes);
    }
};

}  // namespace tarpon
