// CMyH264VideoRTPSink: the library's H.264 RTP sink (RFC 3984, packetization
// mode 1), made without parameter sets so that viewers take them from the
// stream.  One per viewer stream, made by CServerMediaSubsession_H264 and
// closed by the library, on the loop thread.
//
// While its viewer is at the live edge the sink's own packetiser rests and
// the track's CLiveEdgeFanOut sends the packets it built once for every
// viewer through SendShared, which gives each its header (this sink's SSRC,
// sequence numbers and timestamp base) and counts it as the sink's own
// packets count, so the sender reports and a return to the sink's own
// packetiser carry on where the shared packets left off.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include <liveMedia.hh>

namespace tarpon {

class CMyH264VideoRTPSink : public H264VideoRTPSink {
public:
    // rtpGroupsock is borrowed (the library's stream state owns it).
    static CMyH264VideoRTPSink* createNew(
        UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat) {
        return new CMyH264VideoRTPSink(env, rtpGroupsock, rtpPayloadFormat);
    }

    static constexpr unsigned kHeaderSize = 12;

    // The largest payload of one packet, as the sink's own packetiser makes them.
    unsigned MaxPayloadSize() const { return ourMaxPacketSize() - kHeaderSize; }
    // Whether shared packets may go out through this sink: not when it
    // encrypts its packets (SRTP), each of which is then its own.
    bool TakesSharedPackets() const { return fCrypto == nullptr; }

    // Writes this sink's RTP header into the kHeaderSize bytes at packet,
    // followed there by payloadSize bytes of payload, and sends the packet
    // on the sink's transport (within the caller's CSendBatch, so packet
    // stays unchanged until the batch is flushed).
    void SendShared(uint8_t* packet, unsigned payloadSize, bool marker, const struct timeval& presentationTime);

protected:
    CMyH264VideoRTPSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat)
        : H264VideoRTPSink(env, rtpGroupsock, rtpPayloadFormat) {}
    ~CMyH264VideoRTPSink() override = default;

private:
    // The library's marker and timestamp handling, and the packet's sequence
    // number written again: the sink's own packetiser writes its header
    // before it asks for a frame, and shared packets may have gone out
    // meanwhile.
    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned numRemainingBytes) override;
};

}  // namespace tarpon
