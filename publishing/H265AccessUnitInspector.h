// H265AccessUnitInspector: reads what H.265 code needs to know of one NAL
// unit (AnnexB.h splits the buffers): its type (H.265 Table 7-1), whether it
// is a parameter set, a slice segment, the first slice segment of a picture
// or of an IRAP picture (one a decoder can start from), or a unit that
// belongs to the access unit of the picture after it.  Pure functions on
// borrowed bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarpon {

class H265AccessUnitInspector {
public:
    enum NalType : uint8_t {
        kFirstIrap = 16,  // BLA_W_LP; IDR_W_RADL, IDR_N_LP, CRA_NUT and two reserved follow
        kLastIrap = 23,
        kVps = 32,
        kSps = 33,
        kPps = 34,
        kAccessUnitDelimiter = 35,
        kPrefixSei = 39,
    };

    // The unit needs its two header bytes.
    static uint8_t Type(const uint8_t* unit) { return (unit[0] >> 1) & 0x3F; }
    static bool IsParameterSet(uint8_t type) { return type == kVps || type == kSps || type == kPps; }
    // The slice segment types in use (TRAIL..RASL, BLA..CRA); the reserved
    // VCL types carry no picture a decoder knows.
    static bool IsSlice(uint8_t type) { return type <= 9 || (type >= kFirstIrap && type <= 21); }
    static bool IsIrap(uint8_t type) { return type >= kFirstIrap && type <= kLastIrap; }
    // first_slice_segment_in_pic_flag, the first bit after the header.
    static bool StartsPicture(const uint8_t* unit, size_t size) {
        return size >= 3 && IsSlice(Type(unit)) && (unit[2] & 0x80) != 0;
    }
    static bool StartsIrapPicture(const uint8_t* unit, size_t size) {
        return StartsPicture(unit, size) && IsIrap(Type(unit));
    }
    // A unit that, when it comes before the first slice segment of a
    // picture, belongs to that picture's access unit (H.265 7.4.2.4.4),
    // parameter sets aside: the delimiter, prefix SEI, and the types
    // reserved (41..44) or left unspecified (48..55) for that place.
    static bool PrecedesPicture(uint8_t type) {
        return type == kAccessUnitDelimiter || type == kPrefixSei || (type >= 41 && type <= 44) ||
               (type >= 48 && type <= 55);
    }
};

}  // namespace tarpon
