// CServerMediaSubsession_H265: the H.265 track kind ("H265", RFC 7798).
// AddFrame takes NAL units as CNalUnitTrackKind says (one NAL unit, or an
// Annex B access unit); the first slice segment of an IRAP picture (IDR,
// CRA, BLA) starts a picture a viewer can start from, and the VPS, SPS, PPS,
// prefix SEI and delimiters before it come with it.  Each viewer gets a
// CPushSource behind a pass-through framer and the library's H.265 RTP sink
// at 90000 Hz, which sends units over the packet size as FU packets and marks
// the last packet of an access unit.  The SDP text adds the picture size and,
// once the host has fed them, an fmtp line with profile-id, tier-flag and
// level-id from the newest SPS and sprop-vps, sprop-sps and sprop-pps from
// the newest sets.
//
// Registered for "H265"; made by CServerMediaSubsession::InitializeVideo.
// Threads as CTrackKind says.
#pragma once

#include <string>

#include "publishing/NalUnitTrackKind.h"
#include "publishing/PayloadCutter.h"

namespace tarpon {

class CServerMediaSubsession_H265 : public CNalUnitTrackKind {
public:
    // The timestamp frequency is not used: H.265 over RTP always runs at 90 kHz.
    explicit CServerMediaSubsession_H265(const VideoFormat& format) : CNalUnitTrackKind(format) {}

    FramedSource* NewFramer(UsageEnvironment& env, CPushSource* source) override;
    RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) override;
    const CPayloadCutter* SharedCutter() const override { return &CPayloadCutter::H265(); }

protected:
    // Slots of mConfiguration.
    static constexpr size_t kVpsSlot = 0;
    static constexpr size_t kSpsSlot = 1;
    static constexpr size_t kPpsSlot = 2;

    uint8_t InspectUnit(const uint8_t* unit, size_t size) override;
    std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) override;
};

}  // namespace tarpon
