// CServerMediaSubsession_H265: the H.265 track kind: its unit flags, framer, sink and fmtp line.
#include "publishing/ServerMediaSubsessionH265.h"

#include <string>
#include <vector>

#include <liveMedia.hh>

#include "publishing/H265AccessUnitInspector.h"
#include "publishing/NalUnitPassThroughFramer.h"
#include "publishing/NalUnitRTPSink.h"

namespace tarpon {

namespace {

using Inspector = H265AccessUnitInspector;

// The first bytes of an SPS's payload with the emulation prevention bytes
// (00 00 03) taken out, up to `count`.
std::vector<uint8_t> RbspPrefix(const std::vector<uint8_t>& unit, size_t from, size_t count) {
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (size_t i = from; i < unit.size() && rbsp.size() < count; ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(unit[i]);
    }
    return rbsp;
}

class CH265VideoStreamDiscreteFramer : public CNalUnitPassThroughFramer<H265VideoStreamFramer> {
public:
    CH265VideoStreamDiscreteFramer(UsageEnvironment& env, CPushSource* source)
        : CNalUnitPassThroughFramer<H265VideoStreamFramer>(env, source) {}
};

std::unique_ptr<CTrackKind> MakeKind(const CTrackKind::VideoFormat& format) {
    return std::make_unique<CServerMediaSubsession_H265>(format);
}

const CTrackKind::VideoRegistration kRegistration("H265", &MakeKind);

}  // namespace

uint8_t CServerMediaSubsession_H265::InspectUnit(const uint8_t* unit, size_t size) {
    // Two bytes of header; anything shorter is sent but tells nothing.
    if (size < 2) return 0;
    const uint8_t type = Inspector::Type(unit);
    if (Inspector::IsParameterSet(type)) {
        mConfiguration.Set(type == Inspector::kVps   ? kVpsSlot
                           : type == Inspector::kSps ? kSpsSlot
                                                     : kPpsSlot,
            unit, size);
        return CQueuedFrame::kParameterSet;
    }
    if (Inspector::PrecedesPicture(type)) return CQueuedFrame::kPrecedesPicture;
    if (Inspector::IsIrap(type) && size >= 3 && (unit[2] & 0x80) != 0) return CQueuedFrame::kStartsPicture;
    return 0;
}

std::string CServerMediaSubsession_H265::FmtpLine(
    unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) {
    std::string parameters;
    auto add = [&](const std::string& parameter) { parameters += (parameters.empty() ? "" : ";") + parameter; };
    // profile_tier_level() opens the SPS after its first byte: profile space
    // (2 bits), tier (1), profile (5), 32 compatibility and 48 constraint
    // bits, then general_level_idc.
    const std::vector<uint8_t> ptl = RbspPrefix(configuration.slots[kSpsSlot], 2, 13);
    if (ptl.size() == 13) {
        const unsigned profileSpace = ptl[1] >> 6;
        if (profileSpace != 0) add("profile-space=" + std::to_string(profileSpace));
        add("profile-id=" + std::to_string(ptl[1] & 0x1F));
        add("tier-flag=" + std::to_string((ptl[1] >> 5) & 1));
        add("level-id=" + std::to_string(ptl[12]));
    }
    const char* names[] = {"sprop-vps=", "sprop-sps=", "sprop-pps="};
    for (size_t slot : {kVpsSlot, kSpsSlot, kPpsSlot}) {
        if (!configuration.slots[slot].empty()) add(names[slot] + Base64(configuration.slots[slot]));
    }
    if (parameters.empty()) return std::string();
    return "a=fmtp:" + std::to_string(payloadType) + " " + parameters + "\r\n";
}

FramedSource* CServerMediaSubsession_H265::NewFramer(UsageEnvironment& env, CPushSource* source) {
    return new CH265VideoStreamDiscreteFramer(env, source);
}

RTPSink* CServerMediaSubsession_H265::NewSink(
    UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) {
    // Made without parameter sets: viewers take them from the SDP and the stream.
    return CMyH265VideoRTPSink::createNew(env, rtpGroupsock, dynamicPayloadType);
}

}  // namespace tarpon
