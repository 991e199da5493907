// CServerMediaSubsession_H264: the library subsession of an H.264 track ("H264"): each viewer gets a CPushSource behind the
// pass-through CH264VideoStreamDiscreteFramer and an H.264 RTP sink at 90000 Hz,
// whatever timestamp frequency the host gave.
// The SDP text adds the picture size and an fmtp line with
// packetization-mode=1 and, once the host has fed them, profile-level-id and
// sprop-parameter-sets from the newest SPS and PPS; the description is built
// again whenever those change.
//
// Created by CServerMediaSubsession::InitializeVideo and called by the
// library, on the loop thread.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include <string>

#include "VideoServerMediaSubsession.h"

namespace tarpon {

class CServerMediaSubsession_H264 : public CVideoServerMediaSubsession {
public:
    static CServerMediaSubsession_H264* createNew(UsageEnvironment& env, CServerMediaSubsession* owner,
                                               unsigned short portNum, unsigned estBitrate, unsigned width,
                                               unsigned height, unsigned timestampFrequency) {
        return new CServerMediaSubsession_H264(env, owner, portNum, estBitrate, width, height, timestampFrequency);
    }

protected:
    CServerMediaSubsession_H264(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
                             unsigned estBitrate, unsigned width, unsigned height, unsigned timestampFrequency);
    // timestampFrequency is not kept: H.264 over RTP always runs at 90 kHz.
    ~CServerMediaSubsession_H264() override;

    std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) override;
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;
};

}  // namespace tarpon
