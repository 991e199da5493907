// CGuardedH264RTPSource: drops H.264 aggregation packets the library would split without progress, and fragments
// that contradict the unit it joins.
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

constexpr unsigned kFuA = 28;
constexpr unsigned kFuB = 29;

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

void CGuardedH264RTPSource::ForgetUnfinishedUnit() {
    // What the library gathered lies just before fTo; it goes back there, as
    // it does itself after a loss.
    fTo -= fFrameSize;
    fMaxSize += fFrameSize;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
}

Boolean CGuardedH264RTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
    return GuardOr("CGuardedH264RTPSource::processSpecialHeader", Boolean(False), [&]() -> Boolean {
        const unsigned char* payload = packet->data();
        const unsigned size = packet->dataSize();
        CFragmentedUnitGuard::Packet read;
        read.sequence = packet->rtpSeqNo();
        const unsigned type = size == 0 ? 0 : payload[0] & 0x1F;
        // An FU without its header is the library's to refuse.
        read.fragment = (type == kFuA || type == kFuB) && size >= 2;
        read.starts = !read.fragment || (payload[1] & 0x80) != 0;
        read.ends = !read.fragment || (payload[1] & 0x40) != 0;
        read.forbiddenUnitType = read.fragment && (payload[1] & 0x1F) >= 24 && (payload[1] & 0x1F) <= kFuB;
        bool forget = false, report = false;
        const char* fault = mFragments.Check(read, &forget, &report);
        unsigned badSize = 0;
        if (fault == nullptr && !AggregationIsSound(payload, size, &badSize)) {
            fault = "aggregation packet with a bad NAL unit size";
        }
        if (fault != nullptr) {
            DebugPrintf("CGuardedH264RTPSource: dropped RTP packet %u: %s (%u bytes, size field %u)\n",
                unsigned(read.sequence), fault, size, badSize);
            return False;
        }
        if (forget) {
            if (fFrameSize != 0 && report) {
                DebugPrintf(
                    "CGuardedH264RTPSource: dropped %u bytes of a fragmented NAL unit left unfinished "
                    "before RTP packet %u\n",
                    fFrameSize, unsigned(read.sequence));
            }
            ForgetUnfinishedUnit();
        }
        const Boolean taken = H264VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
        if (!taken) return taken;
        mFragments.Taken(read);
        // The library leaves an aggregation packet with the begin and end
        // of the packet before it: after an unfinished fragment its first
        // unit would wait for an end and be glued onto the next unit, and
        // after a loss it would be dropped as a fragment's continuation.
        // Its units are whole.
        if (type >= 24 && type <= 27) fCurrentPacketBeginsFrame = fCurrentPacketCompletesFrame = True;
        return taken;
    });
}

}  // namespace tarpon
