// CPayloadCutter: how the live edge of a track of one kind cuts a frame into
// RTP payloads, once for all of its viewers (CLiveEdgeFanOut), so that each
// viewer's sink only writes its own header in front of them.  The payloads
// are what a player of the kind expects from the library's own sink for the
// same frame, with the marker bit where that sink puts it.
//
// Each kind's cutter is one constant object, picked by the track kind
// (CTrackKind::SharedCutter) and used on any loop thread at once: it keeps
// no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarpon {

class CPayloadCutter {
public:
    // One packet of a cut frame: its header's place in the packet bytes, the
    // payload right after it.
    struct Packet {
        size_t offset;
        unsigned payloadSize;
        bool marker;
    };

    // Cuts size bytes of one frame at data (a viewer's source copies this
    // many), queued with CQueuedFrame flags, into payloads of at most
    // maxPayload bytes (at least 64): in packets, each payload after
    // headerRoom bytes left for its header; layout lists them in order.
    // Both are replaced.  size is never 0: an empty frame is not sent.
    virtual void Cut(const uint8_t* data, size_t size, uint8_t flags, unsigned maxPayload, unsigned headerRoom,
        std::vector<uint8_t>& packets, std::vector<Packet>& layout) const = 0;

    // Whether the track's frames may go out as shared packets, judged by
    // this one (size bytes at data) for payloads of at most maxPayload
    // bytes: false where the kind's own framer gives it another timestamp
    // than its presentation time (an MPEG-4 B-VOP), which only each
    // viewer's own framer knows, and where the kind's own packetiser packs
    // several such frames into one packet (small audio frames), which costs
    // fewer sends than a shared packet per frame.
    virtual bool Shares(const uint8_t*, size_t, unsigned) const { return true; }

    // H.264: a NAL unit whole, or in FU-A fragments (RFC 6184).
    static const CPayloadCutter& H264();
    // H.265: a NAL unit whole, or in fragmentation units (RFC 7798).
    static const CPayloadCutter& H265();
    // MPEG-4 Visual (RFC 3016): a frame in pieces of the payload size.
    static const CPayloadCutter& Mpeg4Visual();
    // AAC-hbr (RFC 3640): one AU, in fragments each with its AU header.
    static const CPayloadCutter& AacHbr();
    // Generic RTP audio: a frame per packet, in pieces when larger; frames
    // two of which fit in one packet are not shared.
    static const CPayloadCutter& Audio();

protected:
    ~CPayloadCutter() = default;
};

}  // namespace tarpon
