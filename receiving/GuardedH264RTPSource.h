// CGuardedH264RTPSource: the library's H.264 RTP depacketiser with a check
// in front of its aggregation-packet splitting.
//
// The library splits a STAP or MTAP packet by the 16-bit size in front of
// each NAL unit.  A size of 0 with fewer bytes left than a size field makes
// it take nothing and try the same bytes again, for ever, on the loop
// thread: one 14-byte packet from a camera or anyone on the path froze the
// client.  This source walks every aggregation packet first and drops the
// whole packet, with one diagnostic line, unless each unit is complete and
// non-empty, so every packet it takes is used up.
//
// Registered with CMyMediaSubsession for "H264" and created by it when an
// H.264 track is initiated; the library runs and closes it on the loop
// thread.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CGuardedH264RTPSource : public H264VideoRTPSource {
public:
    // Null when out of memory.  RTPgs borrowed (the track owns it).
    static CGuardedH264RTPSource* createNew(
        UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency);

    // Whether the library can split this RTP payload (the bytes after the
    // RTP header) into units that each make progress.  Payloads other than
    // aggregation packets always pass; their checks are the library's.
    static bool AggregationIsSound(const unsigned char* payload, unsigned size, unsigned* badSize);

protected:
    CGuardedH264RTPSource(
        UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency)
        : H264VideoRTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency) {}
    ~CGuardedH264RTPSource() override = default;

    Boolean processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;
};

}  // namespace tarpon
