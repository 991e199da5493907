// CServerMediaSubsession_H264: the H.264 track kind ("H264", RFC 6184).
// AddFrame takes NAL units as CNalUnitTrackKind says; an IDR picture's first
// slice starts a picture a viewer can start from, and the SPS, PPS, SEI and
// delimiters before it come with it.  Each viewer gets a CPushSource behind
// the pass-through CH264VideoStreamDiscreteFramer and an H.264 RTP sink at
// 90000 Hz, whatever timestamp frequency the host gave.  The SDP text adds
// the picture size and an fmtp line with packetization-mode=1 and, once the
// host has fed them, profile-level-id and sprop-parameter-sets from the
// newest SPS and PPS.
//
// Registered for "H264"; made by CServerMediaSubsession::InitializeVideo.
// Threads as CTrackKind says.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include <string>

#include "publishing/NalUnitTrackKind.h"
#include "publishing/PayloadCutter.h"

namespace tarpon {

class CServerMediaSubsession_H264 : public CNalUnitTrackKind {
public:
    // The timestamp frequency is not used: H.264 over RTP always runs at 90 kHz.
    explicit CServerMediaSubsession_H264(const VideoFormat& format) : CNalUnitTrackKind(format) {}

    FramedSource* NewFramer(UsageEnvironment& env, CPushSource* source) override;
    RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) override;
    const CPayloadCutter* SharedCutter() const override { return &CPayloadCutter::H264(); }

protected:
    // Slots of mConfiguration.
    static constexpr size_t kSpsSlot = 0;
    static constexpr size_t kPpsSlot = 1;

    uint8_t InspectUnit(const uint8_t* unit, size_t size) override;
    std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) override;
};

}  // namespace tarpon
