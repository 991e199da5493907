// CSharedPacketSink: a viewer's RTP sink as the track's CLiveEdgeFanOut
// sees it while the viewer is at the live edge: the fan-out cuts each frame
// into payloads once for every viewer, and each sink only writes its own
// 12-byte header in front of them and sends.  TSharedPacketSink<Sink> gives
// any of the library's packetising sinks (MultiFramedRTPSink) this face: one
// header writer and one count of what went out, shared by every kind, so
// that sender reports and a return to the sink's own packetiser carry on
// where the shared packets left off.
//
// The sinks are made by the track kinds' NewSink, one per viewer stream,
// and closed by the library, on the loop thread that runs them.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include <liveMedia.hh>

namespace tarpon {

class CSharedPacketSink {
public:
    static constexpr unsigned kHeaderSize = 12;

    // The largest payload of one packet, as the sink's own packetiser makes them.
    virtual unsigned MaxPayloadSize() const = 0;
    // Whether shared packets may go out through this sink now: not when it
    // encrypts its packets (SRTP), each of which is then its own, nor while
    // its own packetiser holds frames in a packet not yet sent (an audio
    // sink packs several), which would then go out after later ones.
    virtual bool TakesSharedPackets() const = 0;
    // Writes this sink's RTP header (its SSRC, next sequence number, payload
    // type, and the timestamp its own packetiser gives presentationTime)
    // into the kHeaderSize bytes at packet, followed there by payloadSize
    // bytes of payload, and sends the packet on the sink's transport (within
    // the caller's CSendBatch, so the payload stays unchanged until the
    // batch is flushed).
    virtual void SendShared(
        uint8_t* packet, unsigned payloadSize, bool marker, const struct timeval& presentationTime) = 0;

protected:
    ~CSharedPacketSink() = default;
};

// Sink: the library's sink class; specialHeaderSize: the bytes the kind puts
// between the RTP header and the first frame of each of its own packets
// (Sink::specialHeaderSize(), which the library keeps private), which each
// shared packet of the kind opens with too.
template <class Sink, unsigned specialHeaderSize = 0>
class TSharedPacketSink : public Sink, public CSharedPacketSink {
public:
    unsigned MaxPayloadSize() const override { return this->ourMaxPacketSize() - kHeaderSize; }
    bool TakesSharedPackets() const override {
        return this->fCrypto == nullptr && this->isFirstFrameInPacket() && this->ourMaxPacketSize() >= kMinPacketSize;
    }
    void SendShared(
        uint8_t* packet, unsigned payloadSize, bool marker, const struct timeval& presentationTime) override {
        const uint32_t timestamp = this->convertToRTPTimestamp(presentationTime);
        const uint32_t ssrc = this->SSRC();
        packet[0] = 0x80;
        packet[1] = uint8_t((marker ? 0x80 : 0) | this->fRTPPayloadType);
        packet[2] = uint8_t(this->fSeqNo >> 8);
        packet[3] = uint8_t(this->fSeqNo);
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
            packet[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        }
        this->fRTPInterface.sendPacket(packet, kHeaderSize + payloadSize);
        // What the sink's own packetiser counts for each packet it sends.
        ++this->fPacketCount;
        this->fTotalOctetCount += kHeaderSize + payloadSize;
        // Sender reports count the payload after the kind's header section, as the library does.
        this->fOctetCount += payloadSize - specialHeaderSize;
        ++this->fSeqNo;
        this->fCurrentTimestamp = timestamp;
        this->fMostRecentPresentationTime = presentationTime;
        if (this->fInitialPresentationTime.tv_sec == 0 && this->fInitialPresentationTime.tv_usec == 0)
            this->fInitialPresentationTime = presentationTime;
    }

protected:
    using Sink::Sink;
    ~TSharedPacketSink() override = default;

    // The kind's own handling of a frame its packetiser packs (marker,
    // timestamp, special header), as the library's sink does it.
    virtual void HandleFrame(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned numRemainingBytes) = 0;

private:
    // Smaller packets leave no room for the cut's own payload headers.
    static constexpr unsigned kMinPacketSize = kHeaderSize + 64;

    void doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned numRemainingBytes) final {
        // The own packetiser writes its header before it asks for a frame,
        // and shared packets may have gone out meanwhile: the sequence
        // number it sends with is the one it has now.
        if (this->isFirstFrameInPacket()) {
            unsigned char* header = frameStart - specialHeaderSize - kHeaderSize;
            header[2] = uint8_t(this->fSeqNo >> 8);
            header[3] = uint8_t(this->fSeqNo);
        }
        HandleFrame(fragmentationOffset, frameStart, numBytesInFrame, framePresentationTime, numRemainingBytes);
    }
};

}  // namespace tarpon
