// AnnexB: where the NAL units of an Annex B byte stream lie (H.264 and H.265
// alike, ITU-T H.264 Annex B and H.265 Annex B): the buffer a host hands
// AddFrame on a NAL unit track.  Pure functions on borrowed bytes; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarpon {

class AnnexB {
public:
    struct Unit {
        const uint8_t* data;  // borrowed from the buffer given to Split
        size_t size;          // never 0
    };

    // Whether the buffer opens with a 3- or 4-byte start code (00 00 01 or
    // 00 00 00 01): an Annex B byte stream rather than one bare NAL unit.
    static bool StartsWithStartCode(const uint8_t* data, size_t size);

    // The NAL units of an Annex B buffer, start codes and the zero bytes
    // that pad a unit before the next start code removed, empty units left
    // out.  A buffer without a leading start code is one NAL unit as it is
    // (nothing when it is empty).
    static std::vector<Unit> Split(const uint8_t* data, size_t size);
};

}  // namespace tarpon
