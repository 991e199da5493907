// CServerMediaSubsession_H264: the H.264 track kind: its unit flags, framer, sink and fmtp line.
#include "publishing/ServerMediaSubsessionH264.h"

#include <cstdio>
#include <string>

#include "publishing/H264AccessUnitInspector.h"
#include "publishing/H264PassThroughFramer.h"
#include "publishing/NalUnitRTPSink.h"

namespace tarpon {

namespace {

std::unique_ptr<CTrackKind> MakeKind(const CTrackKind::VideoFormat& format) {
    return std::make_unique<CServerMediaSubsession_H264>(format);
}

// Nothing else here refers to this object: constructing it during static initialisation is what
// ties the name "H264" to MakeKind.
const CTrackKind::VideoRegistration kRegistration("H264", &MakeKind);

}  // namespace

// Besides returning the unit's flags, this stores each SPS or PPS in mConfiguration, whose
// snapshot FmtpLine later reads by the same slot numbers. A parameter set never also gets
// kPrecedesPicture, because the two tests are exclusive.
uint8_t CServerMediaSubsession_H264::InspectUnit(const uint8_t* data, size_t size) {
    const H264AccessUnitInspector::Unit unit{data, size};
    const uint8_t type = H264AccessUnitInspector::Type(unit);
    uint8_t flags = 0;
    if (type == H264AccessUnitInspector::kSps || type == H264AccessUnitInspector::kPps) {
        mConfiguration.Set(type == H264AccessUnitInspector::kSps ? kSpsSlot : kPpsSlot, data, size);
        flags |= CQueuedFrame::kParameterSet;
    } else if (H264AccessUnitInspector::OpensAccessUnit(type)) {
        flags |= CQueuedFrame::kPrecedesPicture;
    }
    if (H264AccessUnitInspector::StartsIdrPicture(unit)) flags |= CQueuedFrame::kStartsPicture;
    return flags;
}

std::string CServerMediaSubsession_H264::FmtpLine(
    unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) {
    const std::vector<uint8_t>& sps = configuration.slots[kSpsSlot];
    const std::vector<uint8_t>& pps = configuration.slots[kPpsSlot];
    // Mode 1 always: the sink sends large NAL units as FU-A fragments, which
    // mode 0 (what no fmtp line means) does not allow.
    std::string line = "a=fmtp:" + std::to_string(payloadType) + " packetization-mode=1";
    // Byte 0 is the NAL unit header, so the profile, constraint and level bytes are 1 to 3, and a
    // shorter SPS must not be indexed. An SPS starting 67 42 C0 1E gives "42C01E"; six digits and
    // the terminator fit in level.
    if (sps.size() >= 4) {
        char level[8];
        std::snprintf(level, sizeof level, "%02X%02X%02X", sps[1], sps[2], sps[3]);
        line += std::string(";profile-level-id=") + level;
    }
    // The parameter sets go out only as a pair: with just one of them fed, this parameter is left
    // out and the line still carries the packetization mode. Each is encoded whole, header byte
    // included.
    if (!sps.empty() && !pps.empty()) line += ";sprop-parameter-sets=" + Base64(sps) + "," + Base64(pps);
    return line + "\r\n";
}

FramedSource* CServerMediaSubsession_H264::NewFramer(UsageEnvironment& env, CPushSource* source) {
    return CH264VideoStreamDiscreteFramer::createNew(env, source);
}

RTPSink* CServerMediaSubsession_H264::NewSink(
    UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) {
    // H.264 over RTP always runs at 90000 Hz.
    return CMyH264VideoRTPSink::createNew(env, rtpGroupsock, dynamicPayloadType);
}

}  // namespace tarpon
