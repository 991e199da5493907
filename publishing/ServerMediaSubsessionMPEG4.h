// CServerMediaSubsession_MPEG4: the library subsession of an MPEG-4 Visual
// track ("MP4V-ES"): each viewer gets a CPushSource behind the library's
// MPEG4VideoStreamDiscreteFramer and an MP4V-ES RTP sink at the track's
// timestamp frequency.
// The SDP text adds the picture size and, once the host has fed a VOS/VOL
// header, an fmtp line with its profile-level-id and config=.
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

class CServerMediaSubsession_MPEG4 : public CVideoServerMediaSubsession {
public:
    static CServerMediaSubsession_MPEG4* createNew(UsageEnvironment& env, CServerMediaSubsession* owner,
        unsigned short portNum, unsigned estBitrate, unsigned width, unsigned height, unsigned timestampFrequency) {
        return new CServerMediaSubsession_MPEG4(env, owner, portNum, estBitrate, width, height, timestampFrequency);
    }

protected:
    CServerMediaSubsession_MPEG4(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
        unsigned estBitrate, unsigned width, unsigned height, unsigned timestampFrequency);

    std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) override;
    FramedSource* NewFramer(FramedSource* source) override;
    RTPSink* NewSink(Groupsock* rtpGroupsock, unsigned char payloadType, FramedSource* inputSource) override;

private:
    unsigned mTimestampFrequency;
};

}  // namespace tarpon
