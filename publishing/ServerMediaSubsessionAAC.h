// CServerMediaSubsession_AAC: the library subsession of an AAC track, sent in
// the MPEG4-GENERIC payload format, mode AAC-hbr (RFC 3640).  Its SDP
// configuration, clock rate and channel count come from three MPEG-4 audio
// parameters.  Each viewer gets a CPushSource feeding the library's
// MPEG4GenericRTPSink directly; every frame is one raw access unit.
//
// Created by CServerMediaSubsession::InitializeAAC, which has checked both
// table indexes, and called by the library, on the loop thread.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include <string>

#include "publishing/MyServerMediaSubsession.h"

namespace tarpon {

class CServerMediaSubsession_AAC : public CMyServerMediaSubsession {
public:
    static constexpr unsigned kMaxSamplingFrequencyIndex = 12;
    static constexpr unsigned kMaxChannelConfiguration = 7;

    static CServerMediaSubsession_AAC* createNew(UsageEnvironment& env, CServerMediaSubsession* owner,
        unsigned short portNum, unsigned estBitrate, unsigned audioObjectType, unsigned samplingFrequencyIndex,
        unsigned channelConfiguration) {
        return new CServerMediaSubsession_AAC(
            env, owner, portNum, estBitrate, audioObjectType, samplingFrequencyIndex, channelConfiguration);
    }

    // ISO/IEC 14496-3: the sampling frequency of an index (0..12) and the
    // channel count of a channel configuration (0..7).
    static unsigned SamplingFrequency(unsigned index);
    static unsigned ChannelCount(unsigned configuration);
    // The AudioSpecificConfig's two bytes as "%02X%02x".
    static std::string ConfigText(
        unsigned audioObjectType, unsigned samplingFrequencyIndex, unsigned channelConfiguration);

protected:
    CServerMediaSubsession_AAC(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
        unsigned estBitrate, unsigned audioObjectType, unsigned samplingFrequencyIndex, unsigned channelConfiguration);

    RTPSink* createNewRTPSink(
        Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource* inputSource) override;

private:
    unsigned mSamplingFrequencyIndex;
    unsigned mChannelConfiguration;
    // The sink keeps a pointer to its configuration text, so it lives here,
    // as long as every sink made from it.
    std::string mConfigText;
};

}  // namespace tarpon
