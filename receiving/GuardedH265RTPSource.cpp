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
        const uint16_t sequence = packet->rtpSeqNo();
        const bool inOrder = mSequenceKnown && uint16_t(mLastSequence + 1) == sequence;
        mSequenceKnown = true;
        mLastSequence = sequence;
        // Too short for a payload header: the library refuses it.
        if (size < 2) return H265VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);

        const char* fault = nullptr;
        unsigned badSize = 0;
        const unsigned type = PayloadType(payload);
        const bool fragment = type == kFragmentationUnit && size >= 3;
        const bool starts = !fragment || (payload[2] & 0x80) != 0;
        const bool ends = !fragment || (payload[2] & 0x40) != 0;
        if (!AggregationIsSound(payload, size, mExpectDONFields, &badSize)) {
            fault = "aggregation packet with a bad NAL unit size";
        } else if (fragment && starts && ends) {
            fault = "fragmentation unit with both its start and end bits set";
        } else if (fragment && starts &&
                   ((payload[2] & 0x3F) == kAggregationPacket || (payload[2] & 0x3F) == kFragmentationUnit)) {
            fault = "fragmentation unit of an aggregation or fragmentation packet";
        } else if (fragment && !starts && !mFragmentOpen && inOrder) {
            fault = "fragmentation unit that continues no started NAL unit";
        }
        if (fault != nullptr) {
            DebugPrintf("CGuardedH265RTPSource: dropped RTP packet %u: %s (%u bytes, size field %u)\n",
                unsigned(sequence), fault, size, badSize);
            return False;
        }
        if (starts && mFragmentOpen) {
            // The unit before never got its end; without a loss between, the
            // library would glue this one onto its fragments.
            if (fFrameSize != 0 && inOrder) {
                DebugPrintf(
                    "CGuardedH265RTPSource: dropped %u bytes of a fragmented NAL unit left unfinished "
                    "before RTP packet %u\n",
                    fFrameSize, unsigned(sequence));
            }
            ForgetUnfinishedUnit();
        }
        const Boolean taken = H265VideoRTPSource::processSpecialHeader(packet, resultSpecialHeaderSize);
        if (taken) mFragmentOpen = fragment && !ends;
        return taken;
    });
}

}  // namespace tarpon
