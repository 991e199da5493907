// CGuardedH265RTPSource: the library's H.265 RTP depacketiser (RFC 7798)
// with a check in front of it.
//
// The library splits an aggregation packet (AP, type 48) by the 16-bit size
// in front of each NAL unit, as it splits H.264's STAP-A: a size of 0, or a
// size field cut short, makes it take nothing and try the same bytes again,
// for ever, on the loop thread.  And it joins fragmentation units (FU, type
// 49) by their start and end bits without asking whether they agree, so an
// FU that both starts and ends a unit, a continuation without its start, or
// a new unit while a fragmented one is still open would hand the host bytes
// that are no NAL unit.  This source drops, with one diagnostic line each:
//  - an AP unless each unit is complete and non-empty (DONL/DOND fields
//    counted when the track announces sprop-max-don-diff);
//  - an FU with both the start and the end bit set, or whose type is that
//    of an AP or FU;
//  - an FU continuation or end when no fragmented unit is open and no packet
//    was lost before it (after a loss the library drops it itself);
//  - the fragments gathered so far of a unit whose end never came, when a
//    packet starting another unit arrives.
// Every unit it lets through reaches the host as one NAL unit.
//
// Registered with CMyMediaSubsession for "H265" and created by it when an
// H.265 track is initiated; the library runs and closes it on the loop
// thread.
#pragma once

#include <cstdint>

#include <liveMedia.hh>

namespace tarpon {

class CGuardedH265RTPSource : public H265VideoRTPSource {
public:
    // Null when out of memory.  RTPgs borrowed (the track owns it).
    static CGuardedH265RTPSource* createNew(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat,
        bool expectDONFields, unsigned rtpTimestampFrequency);

    // Whether the library can split this RTP payload (the bytes after the
    // RTP header) into units that each make progress.  Payloads other than
    // APs always pass.  badSize: the size field found wrong, 0 for a cut one.
    static bool AggregationIsSound(
        const unsigned char* payload, unsigned size, bool expectDONFields, unsigned* badSize);

protected:
    CGuardedH265RTPSource(UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat, bool expectDONFields,
        unsigned rtpTimestampFrequency)
        : H265VideoRTPSource(env, RTPgs, rtpPayloadFormat, expectDONFields, rtpTimestampFrequency),
          mExpectDONFields(expectDONFields) {}
    ~CGuardedH265RTPSource() override = default;

    Boolean processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

private:
    // Drops what the library has gathered of an unfinished fragmented unit.
    void ForgetUnfinishedUnit();

    const bool mExpectDONFields;
    // Loop thread only: whether the library holds the first fragments of a
    // unit whose end has not come, and the last sequence number seen.
    bool mFragmentOpen = false;
    bool mSequenceKnown = false;
    uint16_t mLastSequence = 0;
};

}  // namespace tarpon
