// CGuardedH265RTPSource: drops H.265 aggregation and fragmentation packets the library would mishandle.
#include "receiving/GuardedH265RTPSource.h"

#include <cstdlib>
#include <new>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "receiving/MyMediaSubsession.h"

namespace tarpon {

namespace {

constexpr unsigned kAggregationPacket = 48;
constexpr unsigned kFragmentationUnit = 49;

unsigned PayloadType(const unsigned char* payload) { return (payload[0] >> 1) & 0x3F; }

RTPSource* MakeSource(UsageEnvironment& env, Groupsock* rtpGroupsock, MediaSubsession& track) {
    // As the library decides: DON fields come with a non-zero sprop-max-don-diff.
    const char* maxDonDiff = track.attrVal_str("sprop-max-don-diff");
    const bool expectDONFields = maxDonDiff != nullptr && std::atoi(maxDonDiff) > 0;
    return CGuardedH265RTPSource::createNew(
        env, rtpGroupsock, track.rtpPayloadFormat(), expectDONFields, track.rtpTimestampFrequency());
}

const CMyMediaSubsession::GuardedSourceRegistration kRegistration("H265", &MakeSource);

}  // namespace

CGuardedH265RTPSource* CGuardedH265RTPSource::createNew(UsageEnvironment& env, Groupsock* RTPgs,
    unsigned char rtpPayloadFormat, bool expectDONFields, unsigned rtpTimestampFrequency) {
    return new (std::nothrow)
        CGuardedH265RTPSource(env, RTPgs, rtpPayloadFormat, expectDONFields, rtpTimestampFrequency);
}

bool CGuardedH265RTPSource::AggregationIsSound(
    const unsigned char* payload, unsigned size, bool expectDONFields, unsigned* badSize) {
    *badSize = 0;
    if (size < 2 || PayloadType(payload) != kAggregationPacket) return true;
    // The payload header, then the first unit's DONL; each later unit has a
    // one-byte DOND in front of its size.
    unsigned at = expectDONFields ? 4 : 2;
    if (size <= at) return false;  // no unit at all
    bool first = true;
    while (at < size) {
        const unsigned header = 2 + (expectDONFields && !first ? 1 : 0);
        if (size - at < header) return false;  // a size field cut short
        const unsigned unit = (unsigned(payload[at + header - 2]) << 8) | payload[at + header - 1];
        at += header;
        if (unit == 0 || unit > size - at) {
            *badSize = unit;
            return false;
        }
        at += unit;
        first = false;
    }
    return true;
}

void CGuardedH265RTPSource::ForgetUnfinishedUnit() {
    // What the library gathered lies just before fTo; it goes back there, as
    // it does itself after a loss.
    fTo -= fFrameSize;
    fMaxSize += fFrameSize;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
}

Boolean CGuardedH265RTPSource::processSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) {
    return GuardOr("CGuardedH265RTPSource::processSpecialHeader", Boolean(False), [&]() -> Boolean {
        const unsigned char* payload = packet->data();
        const unsigned size = packet->dataSize();
        CFragmentedUnitGuard::Packet read;
        read.sequence = packet->rtpSeqNo();
        // Too short for a payload header: the library refuses it.
        if (size < 2) {
            bool forget = false, report = false;
            mFragments.Check(read, &forget, &report);
            return H265VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
        }
        unsigned badSize = 0;
        const unsigned type = PayloadType(payload);
        read.fragment = type == kFragmentationUnit && size >= 3;
        read.starts = !read.fragment || (payload[2] & 0x80) != 0;
        read.ends = !read.fragment || (payload[2] & 0x40) != 0;
        read.forbiddenUnitType =
            read.fragment && ((payload[2] & 0x3F) == kAggregationPacket || (payload[2] & 0x3F) == kFragmentationUnit);
        bool forget = false, report = false;
        const char* fault = mFragments.Check(read, &forget, &report);
        if (fault == nullptr && !AggregationIsSound(payload, size, mExpectDONFields, &badSize)) {
            fault = "aggregation packet with a bad NAL unit size";
        }
        if (fault != nullptr) {
            DebugPrintf("CGuardedH265RTPSource: dropped RTP packet %u: %s (%u bytes, size field %u)\n",
                unsigned(read.sequence), fault, size, badSize);
            return False;
        }
        if (forget) {
            if (fFrameSize != 0 && report) {
                DebugPrintf(
                    "CGuardedH265RTPSource: dropped %u bytes of a fragmented NAL unit left unfinished "
                    "before RTP packet %u\n",
                    fFrameSize, unsigned(read.sequence));
            }
            ForgetUnfinishedUnit();
        }
        const Boolean taken = H265VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
        if (!taken) return taken;
        mFragments.Taken(read);
        // The library leaves an aggregation packet with the begin and end
        // of the packet before it: after an unfinished fragment its first
        // unit would wait for an end and be glued onto the next unit, and
        // after a loss it would be dropped as a fragment's continuation.
        // Its units are whole.
        if (type == kAggregationPacket) fCurrentPacketBeginsFrame = fCurrentPacketCompletesFrame = True;
        return taken;
    });
}

}  // namespace tarpon
