// CGuardedH264RTPSource: drops H.264 aggregation packets the library would split without progress.
#include "receiving/GuardedH264RTPSource.h"

#include <new>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "receiving/MyMediaSubsession.h"

namespace tarpon {

namespace {

// What precedes the units of an aggregation packet, and each unit's size.
struct AggregationLayout {
    unsigned packetHeader;  // type byte, and the DON of the interleaved kinds
    unsigned unitHeader;    // 16-bit size, and the DOND and time offset of MTAPs
};

bool LayoutOf(unsigned nalUnitType, AggregationLayout* layout) {
    switch (nalUnitType) {
        case 24:
            *layout = {1, 2};
            return true;  // STAP-A
        case 25:
            *layout = {3, 2};
            return true;  // STAP-B
        case 26:
            *layout = {3, 5};
            return true;  // MTAP16
        case 27:
            *layout = {3, 6};
            return true;  // MTAP24
        default:
            return false;
    }
}

RTPSource* MakeSource(UsageEnvironment& env, Groupsock* rtpGroupsock, MediaSubsession& track) {
    return CGuardedH264RTPSource::createNew(env, rtpGroupsock, track.rtpPayloadFormat(), track.rtpTimestampFrequency());
}

const CMyMediaSubsession::GuardedSourceRegistration kRegistration("H264", &MakeSource);

}  // namespace

CGuardedH264RTPSource* CGuardedH264RTPSource::createNew(
    UsageEnvironment& env, Groupsock* RTPgs, unsigned char rtpPayloadFormat, unsigned rtpTimestampFrequency) {
    return new (std::nothrow) CGuardedH264RTPSource(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency);
}

bool CGuardedH264RTPSource::AggregationIsSound(const unsigned char* payload, unsigned size, unsigned* badSize) {
    *badSize = 0;
    AggregationLayout layout;
    if (size == 0 || !LayoutOf(payload[0] & 0x1F, &layout)) return true;
    if (size <= layout.packetHeader) return false;  // no unit at all
    unsigned at = layout.packetHeader;
    while (at < size) {
        // A unit's size field cut short is read by the library as size 0
        // without moving on.
        if (size - at < layout.unitHeader) return false;
        const unsigned unit = (unsigned(payload[at]) << 8) | payload[at + 1];
        at += layout.unitHeader;
        if (unit == 0 || unit > size - at) {
            *badSize = unit;
            return false;
        }
        at += unit;
    }
    return true;
}

Boolean CGuardedH264RTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
    return GuardOr("CGuardedH264RTPSource::processSpecialHeader", Boolean(False), [&]() -> Boolean {
        unsigned badSize = 0;
        if (!AggregationIsSound(packet->data(), packet->dataSize(), &badSize)) {
            DebugPrintf(
                "CGuardedH264RTPSource: dropped RTP packet %u: aggregation packet of %u bytes with a bad NAL unit "
                "size (%u)\n",
                unsigned(packet->rtpSeqNo()), packet->dataSize(), badSize);
            return False;
        }
        return H264VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
    });
}

}  // namespace tarpon
