// CFragmentedUnitGuard: the check the NAL unit depacketisers (H.264's FU-A
// and FU-B, H.265's FU) put in front of the library's joining of fragments.
// The library joins fragments by their start and end bits without asking
// whether they agree: a fragment that both starts and ends a unit, a
// continuation without its start, a new unit while a fragmented one is
// still open (its leftover fragments glued onto the next unit) would hand
// the host bytes that are no NAL unit.  This object keeps what it takes to
// tell: whether a fragmented unit is open and the last sequence number (a
// loss before a packet makes the library drop the open unit itself).
//
// Owned by one guarded RTP source; loop thread only, as the source is.
#pragma once

#include <cstdint>

namespace tarpon {

class CFragmentedUnitGuard {
public:
    // What the source read of one RTP payload.
    struct Packet {
        uint16_t sequence = 0;
        bool fragment = false;  // a fragmentation unit with its header
        bool starts = true;     // its start and end bits; true for other packets
        bool ends = true;
        // A starting fragment whose unit type is an aggregation or
        // fragmentation packet's.
        bool forbiddenUnitType = false;
    };

    // Before the library reads the packet.  Returns why it is to be dropped,
    // or null.  Otherwise *forgetOpen says that the fragments the library
    // gathered of an unfinished unit must go first, and *reportForget that
    // this deserves a line (no packet was lost before this one).
    const char* Check(const Packet& packet, bool* forgetOpen, bool* reportForget);
    // After the library took the packet.
    void Taken(const Packet& packet) { mFragmentOpen = packet.fragment && !packet.ends; }

private:
    bool mFragmentOpen = false;
    bool mSequenceKnown = false;
    uint16_t mLastSequence = 0;
};

}  // namespace tarpon
