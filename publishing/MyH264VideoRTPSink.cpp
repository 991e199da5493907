// The H.264 RTP sink: its own packetiser's header, and the shared packets sent in its name.
#include "publishing/MyH264VideoRTPSink.h"

namespace tarpon {

namespace {

constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuEnd = 0x40;

}  // namespace

void CMyH264VideoRTPSink::SendShared(
    uint8_t* packet, unsigned payloadSize, bool marker, const struct timeval& presentationTime) {
    const uint32_t timestamp = convertToRTPTimestamp(presentationTime);
    const uint32_t ssrc = SSRC();
    packet[0] = 0x80;
    packet[1] = uint8_t((marker ? 0x80 : 0) | fRTPPayloadType);
    packet[2] = uint8_t(fSeqNo >> 8);
    packet[3] = uint8_t(fSeqNo);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
        packet[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    fRTPInterface.sendPacket(packet, kHeaderSize + payloadSize);
    // What the sink's own packetiser counts for each packet it sends.
    ++fPacketCount;
    fTotalOctetCount += kHeaderSize + payloadSize;
    fOctetCount += payloadSize;
    ++fSeqNo;
    fCurrentTimestamp = timestamp;
    fMostRecentPresentationTime = presentationTime;
    if (fInitialPresentationTime.tv_sec == 0 && fInitialPresentationTime.tv_usec == 0)
        fInitialPresentationTime = presentationTime;
}

void CMyH264VideoRTPSink::doSpecialFrameHandling(
    unsigned, unsigned char* frameStart, unsigned numBytesInFrame, struct timeval framePresentationTime, unsigned) {
    // As the library's H.264 sink: the marker on the packet that completes
    // the last NAL unit of a picture (a whole NAL unit, or the FU-A fragment
    // with its end bit).
    const bool completesUnit = numBytesInFrame < 2 || (frameStart[0] & 0x1F) != kFuA || (frameStart[1] & kFuEnd) != 0;
    auto* framer =
        fOurFragmenter != nullptr ? static_cast<H264or5VideoStreamFramer*>(fOurFragmenter->inputSource()) : nullptr;
    if (completesUnit && framer != nullptr && framer->pictureEndMarker()) {
        setMarkerBit();
        framer->pictureEndMarker() = False;
    }
    setTimestamp(framePresentationTime);
    // One NAL unit or fragment per packet, right after the fixed header.
    if (isFirstFrameInPacket() && specialHeaderSize() == 0 && frameSpecificHeaderSize() == 0) {
        uint8_t* header = frameStart - kHeaderSize;
        header[2] = uint8_t(fSeqNo >> 8);
        header[3] = uint8_t(fSeqNo);
    }
}

}  // namespace tarpon
