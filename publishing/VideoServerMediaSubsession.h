// CVideoServerMediaSubsession: what the two video track kinds share.  Each
// viewer stream is a CPushSource behind the kind's framer, sent by the kind's
// RTP sink.  The SDP has the picture size line ("a=x-dimensions:W,H" ended by
// a bare line feed) and the kind's fmtp line built from the newest
// configuration the host has fed (CVideoConfiguration); the description is
// built again once that configuration changes (the library keeps the first
// one otherwise).  A kind names only its framer, its sink and its fmtp line.
//
// A base of CServerMediaSubsession_H264 and CServerMediaSubsession_MPEG4;
// called by the library on the loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "publishing/MyServerMediaSubsession.h"
#include "publishing/VideoConfiguration.h"

namespace tarpon {

class CVideoServerMediaSubsession : public CMyServerMediaSubsession {
protected:
    CVideoServerMediaSubsession(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
        unsigned estBitrate, unsigned width, unsigned height);
    ~CVideoServerMediaSubsession() override;

    char const* sdpLines(int addressFamily) override;
    char const* getAuxSDPLine(RTPSink* rtpSink, FramedSource* inputSource) override;
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(
        Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource* inputSource) override;

    // The kind's "a=fmtp:" line with its CR LF, or empty for none.
    virtual std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) = 0;
    // The kind's framer in front of a viewer's push source; source is handed
    // over (the framer owns it and closes it).
    virtual FramedSource* NewFramer(FramedSource* source) = 0;
    // The kind's RTP sink of one viewer stream, sending with payloadType;
    // rtpGroupsock is borrowed (the library's stream state owns it).
    // inputSource: the framer the sink will read (borrowed).
    virtual RTPSink* NewSink(Groupsock* rtpGroupsock, unsigned char payloadType, FramedSource* inputSource) = 0;

private:
    char* mAuxSDPLine = nullptr;        // owns (new[]); built by getAuxSDPLine
    uint64_t mDescribedGeneration = 0;  // of the configuration mAuxSDPLine was built from
    unsigned mWidth;
    unsigned mHeight;
};

}  // namespace tarpon
