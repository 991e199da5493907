// CServerMediaSubsession_AAC: the AAC track kind, sent in the MPEG4-GENERIC
// payload format, mode AAC-hbr (RFC 3640).  Its SDP configuration, clock
// rate and channel count come from three MPEG-4 audio parameters.  Each
// viewer gets a CPushSource feeding the library's MPEG4GenericRTPSink
// directly; every frame is one raw access unit.
//
// Made by CServerMediaSubsession::InitializeAAC, which has checked both
// table indexes.  Threads as CTrackKind says.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include <string>

#include "publishing/PayloadCutter.h"
#include "publishing/TrackKind.h"

namespace tarpon {

class CServerMediaSubsession_AAC : public CTrackKind {
public:
    static constexpr unsigned kMaxSamplingFrequencyIndex = 12;
    static constexpr unsigned kMaxChannelConfiguration = 7;

    CServerMediaSubsession_AAC(
        unsigned audioObjectType, unsigned samplingFrequencyIndex, unsigned channelConfiguration);

    // ISO/IEC 14496-3: the sampling frequency of an index (0..12) and the
    // channel count of a channel configuration (0..7).
    static unsigned SamplingFrequency(unsigned index);
    static unsigned ChannelCount(unsigned configuration);
    // The AudioSpecificConfig's two bytes as "%02X%02x".
    static std::string ConfigText(
        unsigned audioObjectType, unsigned samplingFrequencyIndex, unsigned channelConfiguration);

    bool IsVideo() const override { return false; }
    RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) override;
    const CPayloadCutter* SharedCutter() const override { return &CPayloadCutter::AacHbr(); }

private:
    unsigned mSamplingFrequencyIndex;
    unsigned mChannelConfiguration;
    // The sink keeps a pointer to its configuration text, so it lives here,
    // as long as every sink made from it.
    std::string mConfigText;
};

}  // namespace tarpon
