// H264AccessUnitInspector: reads what the track needs to know from the bytes
// a host hands to AddFrame on an H.264 track: where the NAL units of an
// Annex B buffer lie, and which kind each NAL unit is (parameter set, IDR
// slice, other slice, or a prefix such as SEI that belongs to the access unit
// that follows).  Pure functions on borrowed bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarpon {

class H264AccessUnitInspector {
public:
    struct Unit {
        const uint8_t* data;  // borrowed from the buffer given to Split
        size_t size;          // never 0
    };

    enum NalType : uint8_t {
        kNonIdrSlice = 1,
        kIdrSlice = 5,
        kSei = 6,
        kSps = 7,
        kPps = 8,
        kAccessUnitDelimiter = 9,
    };

    // Whether the buffer opens with a 3- or 4-byte start code (00 00 01 or
    // 00 00 00 01): an Annex B byte stream rather than one bare NAL unit.
    static bool StartsWithStartCode(const uint8_t* data, size_t size);

    // The NAL units of an Annex B buffer, start codes and the zero bytes
    // that pad a unit before the next start code removed, empty units left
    // out.  A buffer without a leading start code is one NAL unit as it is
    // (nothing when it is empty).
    static std::vector<Unit> Split(const uint8_t* data, size_t size);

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
