// CMyH264VideoRTPSink: the library's H.264 RTP sink (RFC 3984, packetization
// mode 1), made without parameter sets so that viewers take them from the
// stream.  One per viewer stream, made by CServerMediaSubsession_H264 and
// closed by the library, on the loop thread.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CMyH264VideoRTPSink : public H264VideoRTPSink {
public:
    // rtpGroupsock is borrowed (the library's stream state owns it).
    static CMyH264VideoRTPSink* createNew(
        UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat) {
        return new CMyH264VideoRTPSink(env, rtpGroupsock, rtpPayloadFormat);
    }

protected:
    CMyH264VideoRTPSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char rtpPayloadFormat)
        : H264VideoRTPSink(env, rtpGroupsock, rtpPayloadFormat) {}
    ~CMyH264VideoRTPSink() override = default;
};

}  // namespace tarpon
