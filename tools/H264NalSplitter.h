// H264NalSplitter: turns the packets of an H.264 stream, as a demuxer gives
// them, into bare NAL units (no start code, no length prefix), the form the
// publishing track takes one AddFrame at a time.
//
// Containers carry H.264 in one of two layouts: MP4 and Matroska usually as
// length-prefixed NAL units with the parameter sets in an avcC record, raw
// .h264 files and MPEG-TS as Annex B byte streams with start codes.
// Configure() learns the layout from the stream's extradata.  One splitter per
// stream, used on the feeding (main) thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarpon_tools {

struct NalSpan {
    const uint8_t* data;
    size_t size;
};

class H264NalSplitter {
public:
    // extradata may be empty.  Returns false with a reason for a malformed avcC.
    bool Configure(const uint8_t* extradata, size_t size, std::string& error);

    // The NAL units of one packet, in order; spans point into data.  Returns
    // false when a length prefix runs past the end of the packet (the units
    // before it are still in out).
    bool Split(const uint8_t* data, size_t size, std::vector<NalSpan>& out) const;

    // SPS and PPS NAL units found in the extradata, in their order there.
    const std::vector<std::vector<uint8_t>>& ParameterSets() const { return mParameterSets; }
    bool LengthPrefixed() const { return mLengthSize != 0; }

    static uint8_t NalType(const NalSpan& nal) { return nal.size == 0 ? 0 : (nal.data[0] & 0x1f); }

    // Annex B byte stream: the NAL units between start codes, without the
    // zero bytes that precede a start code.  A buffer without any start code
    // is one NAL unit.
    static void SplitAnnexB(const uint8_t* data, size_t size, std::vector<NalSpan>& out);
    // NAL units each preceded by a big-endian length of lengthSize bytes.
    static bool SplitLengthPrefixed(const uint8_t* data, size_t size, unsigned lengthSize,
                                    std::vector<NalSpan>& out);

private:
    unsigned mLengthSize = 0;  // 0: Annex B packets
    std::vector<std::vector<uint8_t>> mParameterSets;
};

}  // namespace tarpon_tools
