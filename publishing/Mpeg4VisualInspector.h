// Mpeg4VisualInspector: reads what the track needs to know from an MPEG-4
// Visual frame handed to AddFrame: whether a decoder can start with it (it
// carries a VOS or VOL header or an I-VOP) and the configuration header (VOS,
// VO and VOL up to the first GOV or VOP) that the SDP's config= announces.
// Pure functions on borrowed bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarpon {

class Mpeg4VisualInspector {
public:
    // A VOS or VOL header, or an I-VOP.
    static bool StartsDecoding(const uint8_t* data, size_t size);

    // The configuration bytes at the front of the frame: from its start to
    // the first GOV or VOP start code, when a VOS or VOL start code comes
    // before that; empty otherwise.
    static std::vector<uint8_t> Configuration(const uint8_t* data, size_t size);

    // profile_and_level_indication of a VOS header in the configuration, or
    // 1 (Simple Profile, level 1: what a missing one means for RTP).
    static unsigned ProfileLevel(const std::vector<uint8_t>& configuration);
};

}  // namespace tarpon
