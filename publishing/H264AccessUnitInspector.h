// H264AccessUnitInspector: reads what the H.264 track kind needs to know of
// one NAL unit a host fed (AnnexB.h splits the buffers): which kind it is
// (parameter set, IDR slice, other slice, or a prefix such as SEI that
// belongs to the access unit that follows).  Pure functions on borrowed
// bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "publishing/AnnexB.h"

namespace tarpon {

class H264AccessUnitInspector {
public:
    using Unit = AnnexB::Unit;

    enum NalType : uint8_t {
        kNonIdrSlice = 1,
        kIdrSlice = 5,
        kSei = 6,
        kSps = 7,
        kPps = 8,
        kAccessUnitDelimiter = 9,
    };

    static uint8_t Type(const Unit& unit) { return unit.data[0] & 0x1F; }
    // The first slice of an IDR picture: type 5 with first_mb_in_slice 0,
    // which is coded as a single 1 bit right after the NAL unit header.
    static bool StartsIdrPicture(const Unit& unit) {
        return Type(unit) == kIdrSlice && unit.size >= 2 && (unit.data[1] & 0x80) != 0;
    }
    // A NAL unit that, when it comes before a slice, belongs to the access
    // unit of that slice (H.264 7.4.1.2.3): AUD, SEI, SPS, PPS and the
    // types 14 to 18 reserved for that place.
    static bool OpensAccessUnit(uint8_t type) {
        return type == kSei || type == kSps || type == kPps || type == kAccessUnitDelimiter ||
               (type >= 14 && type <= 18);
    }
};

}  // namespace tarpon
