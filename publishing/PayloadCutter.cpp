// The live edge's payload cutting of each track kind: NAL units, MPEG-4 Visual frames, AAC AUs and audio frames.
#include "publishing/PayloadCutter.h"

#include <cstring>

#include "publishing/FrameQueue.h"
#include "publishing/MyMPEG4GenericRTPSink.h"

namespace tarpon {

namespace {

// Cuts data into pieces of at most chunk bytes, each after a payload header
// of prefixSize bytes that writePrefix(prefix, index, count) fills; marker
// decides the last piece's marker bit (the others carry none).
template <class WritePrefix>
void CutPieces(const uint8_t* data, size_t size, size_t prefixSize, size_t chunk, bool marker, unsigned headerRoom,
    std::vector<uint8_t>& packets, std::vector<CPayloadCutter::Packet>& layout, WritePrefix writePrefix) {
    const size_t count = size == 0 ? 1 : (size + chunk - 1) / chunk;
    const size_t stride = headerRoom + prefixSize + chunk;
    packets.resize(count * stride);
    layout.clear();
    size_t from = 0, offset = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t length = size - from < chunk ? size - from : chunk;
        uint8_t* payload = packets.data() + offset + headerRoom;
        writePrefix(payload, i, count);
        std::memcpy(payload + prefixSize, data + from, length);
        layout.push_back({offset, unsigned(prefixSize + length), marker && i + 1 == count});
        from += length;
        offset += stride;
    }
}

void CutWhole(const uint8_t* data, size_t size, bool marker, unsigned headerRoom, std::vector<uint8_t>& packets,
    std::vector<CPayloadCutter::Packet>& layout) {
    packets.resize(headerRoom + size);
    std::memcpy(packets.data() + headerRoom, data, size);
    layout.assign(1, {0, unsigned(size), marker});
}

bool EndsAccessUnit(uint8_t flags) { return (flags & CQueuedFrame::kEndsAccessUnit) != 0; }

// As the library's fragmenter: a NAL unit that fits goes whole; a larger
// one's fragments each carry a payload header and an FU header (start and
// end bits, the unit's type), then the bytes after the unit's own header.
// The marker goes on the last packet of the access unit's last unit.
class CH264Cutter final : public CPayloadCutter {
public:
    void Cut(const uint8_t* nal, size_t size, uint8_t flags, unsigned maxPayload, unsigned headerRoom,
        std::vector<uint8_t>& packets, std::vector<Packet>& layout) const override {
        const bool marker = EndsAccessUnit(flags);
        if (size <= maxPayload) return CutWhole(nal, size, marker, headerRoom, packets, layout);
        const uint8_t indicator = uint8_t((nal[0] & 0xE0) | 28);
        const uint8_t type = uint8_t(nal[0] & 0x1F);
        CutPieces(nal + 1, size - 1, 2, maxPayload - 2, marker, headerRoom, packets, layout,
            [&](uint8_t* p, size_t i, size_t count) {
                p[0] = indicator;
                p[1] = uint8_t(type | (i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0));
            });
    }
};

class CH265Cutter final : public CPayloadCutter {
public:
    void Cut(const uint8_t* nal, size_t size, uint8_t flags, unsigned maxPayload, unsigned headerRoom,
        std::vector<uint8_t>& packets, std::vector<Packet>& layout) const override {
        const bool marker = EndsAccessUnit(flags);
        if (size <= maxPayload || size < 3) return CutWhole(nal, size, marker, headerRoom, packets, layout);
        // The payload header keeps the unit's F bit, layer id and TID, with
        // type 49; the FU header has the unit's own type.
        const uint8_t header0 = uint8_t((nal[0] & 0x81) | (49 << 1));
        const uint8_t header1 = nal[1];
        const uint8_t type = uint8_t((nal[0] >> 1) & 0x3F);
        CutPieces(nal + 2, size - 2, 3, maxPayload - 3, marker, headerRoom, packets, layout,
            [&](uint8_t* p, size_t i, size_t count) {
                p[0] = header0;
                p[1] = header1;
                p[2] = uint8_t(type | (i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0));
            });
    }
};

bool StartsWithStartCode(const uint8_t* data, size_t size) {
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

// The library's discrete framer takes a frame that opens with a start code
// for a whole picture, and its sink marks the packet that ends it.
class CMpeg4VisualCutter final : public CPayloadCutter {
public:
    void Cut(const uint8_t* data, size_t size, uint8_t, unsigned maxPayload, unsigned headerRoom,
        std::vector<uint8_t>& packets, std::vector<Packet>& layout) const override {
        CutPieces(data, size, 0, maxPayload, StartsWithStartCode(data, size), headerRoom, packets, layout,
            [](uint8_t*, size_t, size_t) {});
    }
    // The framer times a B-VOP from the VOP before it and its
    // vop_time_increment, not from the presentation time it came with.
    bool Shares(const uint8_t* data, size_t size, unsigned) const override {
        if (!StartsWithStartCode(data, size)) return true;
        for (size_t i = 3; i + 1 < size; ++i) {
            if (data[i] == 0xB6 && data[i - 1] == 1 && data[i - 2] == 0 && data[i - 3] == 0)
                return (data[i + 1] >> 6) != 2;
        }
        return true;
    }
};

class CAacHbrCutter final : public CPayloadCutter {
public:
    void Cut(const uint8_t* au, size_t size, uint8_t, unsigned maxPayload, unsigned headerRoom,
        std::vector<uint8_t>& packets, std::vector<Packet>& layout) const override {
        // Every piece names the whole AU's size (13 bits, as the library
        // writes it) and index 0.
        const uint8_t size0 = uint8_t(size >> 5);
        const uint8_t size1 = uint8_t((size & 0x1F) << 3);
        CutPieces(au, size, kAacHbrHeaderSize, maxPayload - kAacHbrHeaderSize, true, headerRoom, packets, layout,
            [&](uint8_t* p, size_t, size_t) {
                p[0] = 0;
                p[1] = 16;
                p[2] = size0;
                p[3] = size1;
            });
    }
};

class CAudioCutter final : public CPayloadCutter {
public:
    void Cut(const uint8_t* data, size_t size, uint8_t, unsigned maxPayload, unsigned headerRoom,
        std::vector<uint8_t>& packets, std::vector<Packet>& layout) const override {
        CutPieces(data, size, 0, maxPayload, false, headerRoom, packets, layout, [](uint8_t*, size_t, size_t) {});
    }
    // The library's sink packs frames while the next one fits (20 ms of
    // 8 kHz mu-law: seven to a packet); a frame of more than half a packet
    // goes alone there too.
    bool Shares(const uint8_t*, size_t size, unsigned maxPayload) const override { return size > maxPayload / 2; }
};

}  // namespace

const CPayloadCutter& CPayloadCutter::H264() {
    static const CH264Cutter cutter;
    return cutter;
}

const CPayloadCutter& CPayloadCutter::H265() {
    static const CH265Cutter cutter;
    return cutter;
}

const CPayloadCutter& CPayloadCutter::Mpeg4Visual() {
    static const CMpeg4VisualCutter cutter;
    return cutter;
}

const CPayloadCutter& CPayloadCutter::AacHbr() {
    static const CAacHbrCutter cutter;
    return cutter;
}

const CPayloadCutter& CPayloadCutter::Audio() {
    static const CAudioCutter cutter;
    return cutter;
}

}  // namespace tarpon
