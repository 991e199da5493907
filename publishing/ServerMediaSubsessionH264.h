// CServerMediaSubsession_H264: the library subsession of an H.264 track
// ("H264"): each viewer gets a CPushSource behind the pass-through
// CH264VideoStreamDiscreteFramer and an H.264 RTP sink at 90000 Hz, whatever
// timestamp frequency the host gave.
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

#include "publishing/VideoServerMediaSubsession.h"

namespace tarpon {

class CServerMediaSubsession_H264 : public CVideoServerMediaSubsession {
public:
    // Takes no timestamp frequency: H.264 over RTP always runs at 90 kHz.
    static CServerMediaSubsession_H264* createNew(UsageEnvironment& env, CServerMediaSubsession* owner,
        unsigned short portNum, unsigned estBitrate, unsigned width, unsigned height) {
        return new CServerMediaSubsession_H264(env, owner, portNum, estBitrate, width, height);
    }

protected:
    CServerMediaSubsession_H264(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
        unsigned estBitrate, unsigned width, unsigned height);

    std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) override;
    FramedSource* NewFramer(FramedSource* source) override;
    RTPSink* NewSink(Groupsock* rtpGroupsock, unsigned char payloadType, FramedSource* inputSource) override;
};

}  // namespace tarpon
