// CServerMediaSubsession_MPEG4: the library subsession of an MPEG-4 Visual track ("MP4V-ES"): each viewer gets a CPushSource
// behind the library's MPEG4VideoStreamDiscreteFramer and an MP4V-ES RTP sink at
// the track's timestamp frequency.
// The SDP text adds the picture size, built once.
//
// Created by CServerMediaSubsession::InitializeVideo and called by the
// library, on the loop thread.
#pragma once

#include "MyServerMediaSubsession.h"

namespace tarpon {

class CServerMediaSubsession_MPEG4 : public CMyServerMediaSubsession {
public:
    static CServerMediaSubsession_MPEG4* createNew(UsageEnvironment& env, CServerMediaSubsession* owner,
                                               unsigned short portNum, unsigned estBitrate, unsigned width,
                                               unsigned height, unsigned timestampFrequency) {
        return new CServerMediaSubsession_MPEG4(env, owner, portNum, estBitrate, width, height, timestampFrequency);
    }

protected:
    CServerMediaSubsession_MPEG4(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
                             unsigned estBitrate, unsigned width, unsigned height, unsigned timestampFrequency);
    ~CServerMediaSubsession_MPEG4() override;

    char const* getAuxSDPLine(RTPSink* rtpSink, FramedSource* inputSource) override;
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;

private:
    char* mAuxSDPLine = nullptr;  // built by the first getAuxSDPLine; new[]ed
    unsigned mWidth;
    unsigned mHeight;
    unsigned mTimestampFrequency;
};

}  // namespace tarpon
